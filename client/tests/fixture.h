#pragma once

// What the client library's tests share: a scratch directory per test, and
// sessions of the real session program started through the library, each
// ended (with everything it started) when the test ends.

#include "processes.h"
#include "qorvel/client.h"
#include "scratch_dir.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace client_test {

using namespace std::chrono_literals;
using qorvel::milliseconds;

using test_support::scratch_dir;
using test_support::wait_until;

// One session started by qorvel::start_session() with the built session
// program. The destructor kills what is left of it: the session program's
// process group (main process and workers) and the application's.
class started_session {
public:
    started_session(const std::string& id, const std::vector<std::string>& app,
        qorvel::start_options options = {});
    ~started_session();
    started_session(const started_session&) = delete;
    started_session& operator=(const started_session&) = delete;

    const qorvel::session_paths& paths() const { return paths_; }
    pid_t main_pid() const { return main_pid_; }
    pid_t app_pid() const { return app_pid_; }

    // Fetches until the joined output holds wanted or limit passes; returns
    // everything fetched.
    std::string fetch_until(const std::string& wanted, milliseconds limit = 10s);
    // Waits for the session program to end within limit; its wait status.
    std::optional<int> wait_exit(milliseconds limit);

private:
    qorvel::session_paths paths_;
    pid_t main_pid_ = -1;
    pid_t app_pid_ = -1;
    std::optional<int> status_;
};

// The start options every test uses: the built session program.
qorvel::start_options built_program();

using test_support::names_in;
using test_support::process_running;

// Runs body and returns the message of the client_error it throws ("" when
// it throws none).
std::string error_of(const std::function<void()>& body);

} // namespace client_test
