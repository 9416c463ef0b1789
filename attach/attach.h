#pragma once

// qorvel-attach: connects the terminal it runs in to a qorvel session. It is a
// front-end like any other and relies on nothing but the session files:
//
//   <id>_pid  the application's pid, "%d\n"
//   <id>_out  each reader that reads it to end-of-file gets one batch of output
//   <id>_in   bytes written to it are typed into the session's terminal
//
// (<id>_buf, the whole output so far, is not needed to follow a session.)

#include "unique_fd.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

using steady = std::chrono::steady_clock;

// A failure the user caused or can act on. main() prints it as one line on
// standard error and ends with status 1.
struct attach_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/* command_line.cpp */

inline constexpr int DEFAULT_DETACH_KEY = 0x1c; // Ctrl-backslash
inline constexpr int NO_DETACH_KEY = -1;

struct options {
    bool help = false;
    bool create = false; // -c: start the session before attaching
    int detach_key = DEFAULT_DETACH_KEY; // a byte value, or NO_DETACH_KEY
    std::string id;
    std::vector<std::string> application; // with -c: the application and its parameters
};

// Reads a detach key: "^X" for a control key (X one of @ A-Z a-z [ \ ] ^ _,
// or ? for DEL), a single character standing for itself, or "none". Nothing
// for anything else.
std::optional<int> parse_detach_key(std::string_view text);

// Reads the command line. Throws attach_error on a usage mistake.
options parse_command_line(int argc, char* const argv[]);

// The help text, several lines, for -h.
const char* usage_text();

/* session_files.cpp */

struct session_files {
    std::string id;
    std::string pid, buf, out, in; // the paths
    std::string dir; // the directory that holds them: "." unless the id has a '/'
    explicit session_files(const std::string& session_id);
};

// text as it can stand in a one-line message: control characters become '?'.
std::string printable(std::string_view text);

// Makes sure <id>_out and <id>_in exist and are FIFOs. Throws attach_error
// naming the session ("no session") or the path ("not a FIFO") otherwise.
void check_session_fifos(const session_files& files);

// The application's pid from the pid file; nothing when the file is missing,
// not yet complete or holds no positive number.
std::optional<pid_t> read_application_pid(const std::string& pid_path);

// True while a process with this pid exists (ours to signal or not).
bool process_exists(pid_t pid);

/* launcher.cpp */

// Starts "qorvel <id> <application> ..." detached from this terminal (own
// session, standard input and output on /dev/null, default signal handling)
// and returns once the session takes input and shows its pid. Throws
// attach_error, with the session program's own failure line if it gave one,
// when the session cannot be started.
void start_session(const options& opts, const session_files& files);

/* raw_terminal.cpp */

// While it lives, the terminal on fd (if fd is one) takes keys one by one,
// unechoed and uninterpreted: ^C, ^Z and ^\ become bytes for the session.
// Output processing stays as the user had it, because the session's terminal
// sends a line feed without a carriage return. The user's settings come back
// in the destructor, and also when a crash signal ends the process.
class raw_terminal {
public:
    explicit raw_terminal(int fd);
    ~raw_terminal();
    raw_terminal(const raw_terminal&) = delete;
    raw_terminal& operator=(const raw_terminal&) = delete;

    // Gives the user's settings back for a while (the client is being
    // stopped) and takes raw mode again.
    void suspend();
    void resume();

private:
    int fd_;
    bool is_terminal_ = false;
};

/* signals.cpp */

// The signals the client acts on (INT, TERM, HUP, QUIT, TSTP, CONT) are held
// back while it lives and read from fd() in the event loop, so that ending
// by one of them always passes through the terminal's restoration.
class signal_inbox {
public:
    signal_inbox(); // throws attach_error
    ~signal_inbox(); // unblocks them again
    signal_inbox(const signal_inbox&) = delete;
    signal_inbox& operator=(const signal_inbox&) = delete;

    int fd() const { return fd_.get(); }
    // The next signal that arrived, or 0.
    int take();

private:
    unique_fd fd_;
};

// Ends the process by sig, with its default action.
[[noreturn]] void end_by_signal(int sig);

/* output_fetch.cpp */

// One fetch of <id>_out at a time. A fetch opens the FIFO without blocking
// and is readable (or hung up) only once the relay has opened the other end
// and written the batch or closed it. Linux shows no hang-up to a reader
// that has never had a writer, so waiting on the open fetch waits exactly for
// the relay.
class output_fetch {
public:
    explicit output_fetch(std::string out_path);

    // Opens the next fetch unless one is open. Returns false when <id>_out
    // is gone or no FIFO any more: the session has cleaned up.
    bool start();
    bool is_open() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    steady::time_point started_at() const { return started_at_; }

    // Appends what has arrived to into. Returns true when the batch is
    // complete (end-of-file); the fetch is then closed.
    bool collect(std::string& into);
    // Closes the fetch early. Output the relay could not deliver to it comes
    // with the next fetch.
    void stop() { fd_.reset(); }

private:
    std::string path_;
    unique_fd fd_;
    steady::time_point started_at_;
};

/* typing.cpp */

// Forwards keystrokes to <id>_in, which stays open while the client is
// attached. Bytes the FIFO cannot take at once wait, in order, for room.
class typing {
public:
    // Throws attach_error when the session does not take input (nobody
    // reads <id>_in: it has ended).
    explicit typing(const session_files& files);

    void queue(std::string_view bytes);
    // Writes as much of the queue as fits now. Once the session stops
    // reading, the queue is dropped and later keys are ignored.
    void flush();
    bool has_pending() const { return !pending_.empty(); }
    // False while so much waits that the keyboard should not be read.
    bool wants_more() const;
    int fd() const { return fd_.get(); }

private:
    unique_fd fd_;
    std::string pending_;
};

/* session_watch.cpp */

// Notices, without polling, the two events that mark the end of a session:
// the application's exit (a pidfd) and the removal of <id>_pid or <id>_out
// (inotify on their directory). Where the kernel offers neither, wants_tick()
// asks the loop to call check() now and then.
class session_watch {
public:
    session_watch(const session_files& files, pid_t app_pid);

    // Descriptors to poll for reading (-1 entries are skipped by poll).
    int exit_fd() const { return exit_fd_.get(); }
    int removal_fd() const { return removal_fd_.get(); }

    // Call after poll: reads what the descriptors say, or checks directly.
    void check();
    bool wants_tick() const;

    bool application_gone() const { return app_gone_at_.has_value(); }
    steady::time_point application_gone_at() const { return *app_gone_at_; }
    bool files_removed() const { return files_removed_; }

private:
    void note_application_gone();
    bool removal_named(const char* name) const;

    const session_files& files_;
    pid_t app_pid_;
    unique_fd exit_fd_;
    unique_fd removal_fd_;
    std::optional<steady::time_point> app_gone_at_;
    bool files_removed_ = false;
};

/* attach_loop.cpp */

struct attach_outcome {
    enum kind { detached, ended, not_running, signalled };
    kind how;
    int sig = 0; // for signalled
    bool at_line_start = true; // the last byte shown was "\n", or nothing was shown
};

// Attaches standard input and output to the session until it ends, the user
// detaches or a signal arrives. The terminal is back in the user's settings
// when this returns or throws.
attach_outcome attach_to_session(const session_files& files, const options& opts);
