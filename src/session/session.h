#pragma once

// Session control: the main process. It checks the command line and its
// settings, takes the session's lock, starts the four workers and the session
// files, then only waits: for the first worker to end, for an ending signal,
// or for a line on <id>_ctl. The first two lead to terminate_session(), the
// one orderly way a session ends.

#include "bridge/bridge.h"

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// What the session's starter chose through the environment.
struct session_settings {
    qorvel::terminal_size size; // QORVEL_SIZE, default 80x24
    int idle_limit_ms = qorvel::DEFAULT_IDLE_LIMIT_SECONDS * 1000; // QORVEL_IDLE_LIMIT; 0: never
    std::uint64_t buf_limit = 0; // QORVEL_BUF_LIMIT in bytes; 0: the transcript is kept whole
    bool timing = false; // QORVEL_TIMING=1: <id>_time beside <id>_buf
};

/* control.cpp */

// Splits what front-ends write into <id>_ctl into lines and picks out the
// commands. The one command is "size COLSxROWS\n"; every other line (unknown,
// malformed, out of range, binary, longer than qorvel::CONTROL_LINE_MAX) is
// dropped without effect.
class control_parser {
public:
    // Feeds the next bytes; returns the last size asked for in them, if any.
    std::optional<qorvel::terminal_size> feed(std::string_view bytes);

private:
    std::optional<qorvel::terminal_size> finish_line();

    std::string line_;
    bool overlong_ = false;
};

// The signals the main process takes synchronously, and how its starter left
// them. INT, HUP and TERM end the session and are passed on to its processes;
// every other signal whose default action would end the process ends the
// session the same way, but passes SIGTERM on (its meaning to the application
// is not ours to guess). A signal its starter ignored stays ignored.
class session_signals {
public:
    // Blocks the ending signals and SIGCHLD and opens a descriptor that
    // reports them. Children get the starter's mask back after the fork.
    void take_over();

    int fd() const { return fd_.get(); }
    // The next signal that arrived, or 0 if none is waiting.
    int take();
    // The signal that the session's processes get when sig ends the session.
    static int passed_on(int sig);
    bool ignored_at_start(int sig) const { return sigismember(&ignored_at_start_, sig) == 1; }

private:
    sigset_t ignored_at_start_ {};
    unique_fd fd_;
};

// The session files this session has made (or taken over from a leftover of
// its user's) and so must remove, each held from then on by a handle that
// neither reads nor writes it (posix::hold_file): the clean-up removes a name
// only while it still names the file held, so a file that another user put
// there stays, and the held file cannot go (nor its inode number pass to
// another file) meanwhile. Empty: not made.
struct made_files {
    unique_fd pid, buf, time, out, ctl, in;
    unique_fd& operator[](qorvel::session_file file); // session_files.cpp
};

// The main process's one record. A worker slot of 0 means that no live worker
// is known for it: not started yet, or already reaped.
struct Session {
    // The session files of id, taken verbatim, and the log identity
    // "qorvel[<id>]" (command_line.cpp).
    explicit Session(const std::string& id);

    int master_fd = -1; // master side of the session's terminal
    pid_t terminal_pid = 0; // the terminal worker, i.e. the application
    pid_t capture_pid = 0;
    pid_t relay_pid = 0;
    pid_t feeder_pid = 0;
    qorvel::session_paths paths;
    std::string log_ident;

    session_settings settings;
    session_signals signals;
    made_files made;
    // <id>_pid, open and locked for as long as the session's files exist: a
    // second start on this id meets the lock and is refused.
    unique_fd pid_file;
    // <id>_ctl, open for reading (and writing, so writers come and go freely).
    unique_fd control;
    control_parser control_lines;
};

/* command_line.cpp */

// True for a first argument that asks for the usage text: exactly "-h",
// "--help" or "-?", or anything that contains "--help-?-h".
bool is_help_request(const char* first_arg);

// Writes the usage text to standard output and exits with status 1.
[[noreturn]] void print_help();

/* settings.cpp */

// Reads QORVEL_SIZE, QORVEL_IDLE_LIMIT, QORVEL_BUF_LIMIT and QORVEL_TIMING and takes them out of
// the environment, so the application never sees them. Fails with one line naming the variable and
// its form when a value is not valid.
session_settings read_settings();

/* session_files.cpp */

// Fails, before anything is made, if a session name is held by something the
// session must not touch: anything of another user, a symbolic link, a
// non-FIFO at <id>_out, <id>_ctl or <id>_in, a non-regular file at <id>_buf,
// <id>_pid or (with timing) <id>_time. Then takes the session's lock on <id>_pid (made if missing,
// made anew if open to others or linked); fails with "a session of this id is running" if another
// process holds it. Nothing exists before this returns.
void lock_session(Session& session);

// Writes the terminal worker's pid as "%d\n" into the locked <id>_pid.
void write_pid_file(const Session& session);

// Makes <id>_buf for the capture: a private file of ours reused (emptied),
// anything else replaced. Fails with "creating buffer <id>_out failed", and,
// with a QORVEL_BUF_LIMIT, when its file system cannot keep a bounded
// transcript.
unique_fd create_buffer_file(Session& session);

// Makes <id>_time for the capture, as create_buffer_file makes <id>_buf.
// Fails with "<id>_time: cannot create the timing file: <reason>".
unique_fd create_timing_file(Session& session);

// Opens <id>_buf, made by create_buffer_file, once more for reading: the
// relay's own descriptor, with its own offset, on the file made (whatever
// the name holds by now).
unique_fd open_buffer_for_reading(const Session& session);

// Makes <id>_out (a private FIFO of ours reused, one open to others
// replaced). The relay opens it again for every fetch through its hold,
// session.made.out, never by its name.
void make_output_fifo(Session& session);

// Makes a fresh FIFO for file (<id>_ctl or <id>_in) and returns it open for
// reading and writing (holding a write end of our own, a writer's close
// never shows up as end-of-file, so writers that follow each other lose
// nothing). It is made and opened under a temporary name and then renamed
// into place without replacing anything but a leftover of ours, so from the
// moment the name exists a non-blocking writer finds a reader.
unique_fd open_session_fifo(Session& session, qorvel::session_file file, const char* failure);

// Removes the session files made so far, in qorvel::REMOVAL_ORDER, each only
// while its name still names the file made. A front-end blocked opening the
// session's <id>_out is released with end-of-file, one blocked opening its
// <id>_in or <id>_ctl with a write that fails, so none hangs on the ended
// session.
void remove_session_files(Session& session);

/* temporary_names.cpp */

// How often a start tries a new temporary name before it gives up: with
// random names, only someone who fills the directory makes them all taken.
inline constexpr int TEMPORARY_NAME_ATTEMPTS = 100;

// A name beside path, ".qorvel-<pid>-<64 random bits>", for a file to be
// made there and then renamed into place.
std::string temporary_name_beside(const std::string& path);

// Removes from the session's directory the temporary FIFOs of starts that
// were killed halfway (".qorvel-<pid>-..." of this user, whose pid is gone);
// nothing else, and nobody else's.
void remove_stale_temporaries(const Session& session);

/* startup.cpp */

// Makes <id>_buf (and <id>_time), then starts the terminal worker, the pid
// file's line, the capture, <id>_out, the relay, <id>_ctl, <id>_in and the
// feeder, in that order. A failure on the way ends
// the workers already started, removes the files already made, prints its
// line and exits 1.
void run_startup(Session& session, char* const app_argv[]);

/* supervision.cpp */

// Reaps every child that has ended and clears its slot. Returns true if one
// of them was a worker.
bool reap_children(Session& session);

// Waits for up to ms milliseconds (ms < 0: no limit) for the next event,
// serving <id>_ctl meanwhile. Returns the ending signal that arrived, SIGCHLD
// when a child ended, or 0 when the time ran out.
int await_event(Session& session, int ms);

// Waits until the first worker ends (returns SIGTERM) or an ending signal
// arrives (returns it).
int await_session_end(Session& session);

/* termination.cpp */

// Ends the session by sig: the grace pause (a different ending signal during
// it starts a fresh pause and takes over), the passed-on signal to the
// workers still running (SIGKILL for those that cannot die of it), the
// session files removed, the log closed, and the process ended by sig.
[[noreturn]] void terminate_session(Session& session, int sig);
