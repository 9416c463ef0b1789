#pragma once

// What a front-end does with a session, for the end-to-end scenarios: start
// the real binary in a private directory, fetch from <id>_out, type into
// <id>_in, send signals, and check that nothing of the session is left.
// Fetching and typing go through the client library, as a C++ front-end's
// would; the transcript a scenario checks byte for byte is fetched by the
// harness's own code (fetch_until_end), so the two can judge each other.

#include "posix/status.h"
#include "processes.h"
#include "qorvel/protocol.h"
#include "scratch_dir.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// Seconds since start, as a double, for tolerant timing checks.
double seconds_since(steady::time_point start);

// A fresh directory under TMPDIR (or /tmp), removed with everything in it
// once every process still working in it is killed.
class scratch_dir : public test_support::scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
};

struct launch_options {
    // Shell text run before the program, e.g. "trap '' TERM" to start it with
    // SIGTERM ignored, or "ulimit -n 5". Signals are otherwise at their
    // defaults, none blocked.
    std::string prelude;
    // Descriptors the program is started with beyond 0 to 2, each open on
    // /dev/null: what a careless starter leaves open.
    std::vector<int> open_fds {};
};

// One run of the program. The destructor kills it and its children if it is
// still running.
class qorvel_run {
public:
    qorvel_run(const std::string& dir, const std::vector<std::string>& args,
        const launch_options& options = {});
    ~qorvel_run();
    qorvel_run(const qorvel_run&) = delete;
    qorvel_run& operator=(const qorvel_run&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }

    // The raw wait status once the main process has ended, within limit.
    std::optional<int> wait_exit(ms limit);
    bool running();
    std::string standard_output() const;
    std::string standard_error() const;

private:
    std::string dir_;
    std::string log_dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The session files of id in dir, by the protocol's names (any id, as the
// session program takes it).
using qorvel::session_paths;
session_paths session_in(const std::string& dir, const std::string& id);
// The paths of the files every session has (with_optional: and <id>_time),
// in the order the session makes them.
std::vector<std::string> files_of(const session_paths& paths, bool with_optional = false);

bool exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Polls pred every 10 ms until it holds or limit runs out.
using test_support::wait_until;

// Waits until the files every session has exist.
bool wait_for_session(const session_paths& paths, ms limit = 5000ms);

// One fetch of the session, by the client library: open <id>_out without
// blocking, wait for the relay, read to end-of-file, close. Returns nothing
// when no relay served the reader within limit, when give_up() holds before
// one did, or when <id>_out is no FIFO.
std::optional<std::string> fetch(
    const session_paths& paths, ms limit = 15000ms, const std::function<bool()>& give_up = {});

class qorvel_run;
// Fetches until the session has ended (or limit passes); returns all bytes.
// These fetches are the harness's own, independent of the client library.
std::string fetch_until_end(const session_paths& paths, qorvel_run& run, ms limit = 60000ms);

// Types bytes into the session, by the client library: non-blocking open of
// <id>_in, every byte written (waiting for room), close. False when the
// session does not take them.
bool type(const session_paths& paths, const std::string& bytes);

// Processes (not zombies) whose working directory is dir: the session's main
// process, workers and application all start there.
std::vector<pid_t> processes_in(const std::string& dir);

using test_support::names_in;
using test_support::process_name;
using test_support::process_running;

// Children of pid, from /proc.
std::vector<pid_t> children_of(pid_t pid);

// The child of main_pid with the given process name (a worker: it takes its
// name once it holds only its own descriptors), waiting up to five seconds
// for it; 0 if none.
pid_t worker_of(pid_t main_pid, const std::string& name);

// True while pid has a descriptor open on the file at path (as /proc shows
// it, compared by device and inode): whether a worker holds a session file.
// A hold by O_PATH, which opens nothing, does not count.
bool holds_open(pid_t pid, const std::string& path);

// Waits until no process runs in dir and no session file of id is left.
// Returns a description of what is left, empty when nothing is.
std::string leftovers(const std::string& dir, const std::string& id, ms limit = 8000ms);

// Kills every process whose working directory is dir.
void kill_all_in(const std::string& dir);

// Checks that run failed to start: status 1 within five seconds, and one
// "failed - " line on standard error that contains reason.
void expect_failed_start(qorvel_run& run, const std::string& reason);

// Checks that run ends by sig within limit and leaves nothing of session id
// in dir.
void expect_ends_by(
    qorvel_run& run, const std::string& dir, const std::string& id, int sig, ms limit = 15000ms);

// A session "s" of app in a scratch directory of its own, started and with
// its files in place.
struct live_session {
    scratch_dir dir;
    session_paths paths;
    std::unique_ptr<qorvel_run> run;

    explicit live_session(const std::vector<std::string>& app, const launch_options& options = {});
    std::optional<std::string> fetch_once(ms limit = 15000ms);
    // Fetches until the joined output holds wanted, or limit passes.
    std::string fetch_until(const std::string& wanted, ms limit = 10000ms);
    // Checks that the session ends by sig within limit and leaves nothing.
    void expect_ends_by(int sig, ms limit = 15000ms);
    // Sends sig to the main process, then expect_ends_by(sig).
    void end_and_check(int sig = SIGTERM);
};

// Describes a wait status: "exited 1", "killed by signal 15 (SIGTERM)"; the
// signal that ended it, 0 for none.
using qorvel::posix::describe_status;
using qorvel::posix::signal_of;

// "1\n2\n...last\n", what `seq 1 last` prints.
std::string numbers_up_to(int last);

// Random bytes, every value included.
std::string random_bytes(std::size_t size, unsigned seed);

} // namespace e2e
