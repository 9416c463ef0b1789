#pragma once

// What a front-end does with a session, for the end-to-end scenarios: start
// the real binary in a private directory, fetch from <id>_out, type into
// <id>_in, send signals, and check that nothing of the session is left.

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

// A fresh directory under TMPDIR (or /tmp), removed with everything in it.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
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

// The session files of id in dir.
struct session_paths {
    std::string pid, buf, out, ctl, in;
    session_paths(const std::string& dir, const std::string& id);
    std::vector<std::string> all() const { return { pid, buf, out, ctl, in }; }
};

bool exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Polls pred every 10 ms until it holds or limit runs out.
bool wait_until(const std::function<bool()>& pred, ms limit);

// Waits until all five session files exist.
bool wait_for_session(const session_paths& paths, ms limit = 5000ms);

// One fetch as the protocol has it: open <id>_out for reading, read to
// end-of-file, close. Returns nothing when no relay served the reader within
// limit, or when give_up() holds before one did.
std::optional<std::string> fetch(
    const std::string& out_path, ms limit = 15000ms, const std::function<bool()>& give_up = {});

class qorvel_run;
// Fetches until the session has ended; returns all bytes.
std::string fetch_until_end(const std::string& out_path, qorvel_run& run, ms limit = 60000ms);

// Opens <id>_in without blocking, writes bytes whole and closes it.
bool type(const std::string& in_path, const std::string& bytes);

// Processes (not zombies) whose working directory is dir: the session's main
// process, workers and application all start there.
std::vector<pid_t> processes_in(const std::string& dir);

// The comm name of pid ("" when gone).
std::string process_name(pid_t pid);

// Children of pid, from /proc.
std::vector<pid_t> children_of(pid_t pid);

// Waits until no process runs in dir and no session file of id is left.
// Returns a description of what is left, empty when nothing is.
std::string leftovers(const std::string& dir, const std::string& id, ms limit = 8000ms);

// Kills every process whose working directory is dir.
void kill_all_in(const std::string& dir);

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

// Describes a wait status: "exited 1", "killed by signal 15".
std::string describe_status(int status);
int signal_of(int status);

// Random bytes, every value included.
std::string random_bytes(std::size_t size, unsigned seed);

} // namespace e2e
