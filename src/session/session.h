#pragma once

// Session control: the main process. It checks the command line, builds the
// session's names, starts the four workers and the session files, then only
// waits: for the first worker to end or for SIGINT, SIGHUP or SIGTERM. Either
// leads to terminate_session(), the one orderly way a session ends.

#include <csignal>
#include <string>
#include <sys/types.h>

// Pause between the start of the shutdown and the signalling of the workers,
// during which the front-end can still fetch the last output.
inline constexpr int GRACE_SECONDS = 5;

// The main process's one record. A worker slot of 0 means that no live worker
// is known for it: not started yet, or already reaped.
struct Session {
    volatile sig_atomic_t terminating = 0; // 1 once the clean-up has begun
    int master_fd = -1; // master side of the session's terminal
    pid_t terminal_pid = 0; // the terminal worker, i.e. the application
    pid_t capture_pid = 0;
    pid_t relay_pid = 0;
    pid_t feeder_pid = 0;
    std::string buf_name; // <id>_buf
    std::string in_name; // <id>_in
    std::string out_name; // <id>_out
    std::string pid_name; // <id>_pid
    std::string log_ident;

    // How many session files start-up has made (or reused), in the order
    // pid, buf, out, in; a failed start-up removes just those.
    int files_made = 0;
    // The termination signals that the program's starter had ignored; they
    // stay ignored, and workers inherit that, so they get SIGKILL instead.
    sigset_t ignored_at_start {};
};

/* command_line.cpp */

// True for a first argument that asks for the usage text: exactly "-h",
// "--help" or "-?", or anything that contains "--help-?-h".
bool is_help_request(const char* first_arg);

// Writes the usage text to standard output and exits with status 1.
[[noreturn]] void print_help();

// Fills the four session paths (the id followed by "_pid", "_buf", "_out",
// "_in", with nothing between) and the log identity "qorvel[<id>]".
void build_session_names(Session& session, const std::string& id);

/* session_files.cpp */

// Fails, before anything is made, if a session name is held by something the
// session must not touch: a symbolic link anywhere, a non-FIFO at <id>_out or
// <id>_in, a non-regular file at <id>_buf or <id>_pid.
void check_session_names(const Session& session);

// Writes the terminal worker's pid as "%d\n" into a fresh <id>_pid (0600).
void write_pid_file(const Session& session);

// Makes the FIFO path (0600) or reuses the FIFO that is already there.
void make_fifo(const std::string& path);

// Removes the first `count` session files (in the order they are made) but
// in the clean-up's order: buf, in, out, pid. A front-end blocked opening
// <id>_out is released with end-of-file, and one blocked opening <id>_in with
// a write that fails, so none hangs on the ended session.
void remove_session_files(const Session& session, int count);

/* startup.cpp */

// Starts the terminal worker, the pid file, the capture, <id>_out, the relay,
// <id>_in and the feeder, in that order. A failure on the way ends the workers
// already started, removes the files already made, prints its line and exits 1.
void start_session(Session& session, char* const app_argv[]);

/* supervision.cpp */

// Blocks the termination signals and SIGCHLD for the main process, which
// takes them synchronously from here on. Workers get the inherited mask back.
void hold_session_signals(Session& session);

// Waits until the first worker ends (returns SIGTERM) or until a termination
// signal arrives that was not ignored at start (returns that signal).
int await_session_end(Session& session);

// The grace pause of GRACE_SECONDS before the workers are signalled, while
// the front-end can still fetch the last output. Workers that end meanwhile
// are reaped. A different termination signal arriving starts a fresh pause
// and becomes the ending signal; returns the ending signal.
int sit_out_grace(Session& session, int sig);

// Waits for up to ms milliseconds for the capture, relay and feeder to have
// ended, reaping what ends. Returns true when none of them is left.
bool await_workers_gone(Session& session, int ms);

/* termination.cpp */

// Ends the session by sig: the grace pause (a different termination signal
// during it starts a fresh pause and takes over), sig to the workers still
// running (SIGKILL for those that cannot die of it), the session files
// removed, the log closed, and the process ended by sig.
[[noreturn]] void terminate_session(Session& session, int sig);
