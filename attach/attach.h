#pragma once

// qorvel-attach: connects the terminal it runs in to a qorvel session. It is a
// front-end like any other and relies on nothing but the session files, which
// it reaches through the client library:
//
//   <id>_buf  followed from the start: all output, for every client alike
//   <id>_out  fetched now and then, only to keep the session alive
//   <id>_ctl  the window's size, on attach and on every change
//   <id>_in   the keys
//
// A bare id names a session in the per-user session directory; an id with a
// '/' is a path.

#include <qorvel/client.h>

#include "posix/text.h"
#include "posix/unique_fd.h"
#include "screen.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

using steady = std::chrono::steady_clock;
using qorvel::posix::printable;
using qorvel::posix::unique_fd;

// A failure the user caused or can act on. main() prints it as one line on
// standard error and ends with status 1.
struct attach_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/* command_line.cpp */

inline constexpr int DEFAULT_DETACH_KEY = 0x1c; // Ctrl-backslash
inline constexpr int NO_DETACH_KEY = -1;

inline constexpr std::size_t DEFAULT_SCROLLBACK_LINES = 1000;
// What a session started with -c keeps of its transcript unless -b or
// QORVEL_BUF_LIMIT says otherwise: the screen needs only the tail, and an
// unbounded transcript fills the disk (yes writes gigabytes a minute).
inline constexpr std::uint64_t DEFAULT_BUF_LIMIT = std::uint64_t(64) << 20;

struct options {
    bool help = false;
    bool list = false; // -l: list the sessions instead
    bool create = false; // -c: start the session before attaching
    bool read_only = false; // -r: watch only, no keys and no size
    std::string export_file; // --export ID FILE: write the recording there instead
    int detach_key = DEFAULT_DETACH_KEY; // a byte value, or NO_DETACH_KEY
    std::size_t scrollback_lines = DEFAULT_SCROLLBACK_LINES; // -s
    std::optional<std::uint64_t> buf_limit; // -b: QORVEL_BUF_LIMIT for -c, 0 for none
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

/* export.cpp */

// --export: writes the recording of opts.id (its transcript and timing file,
// of a live session or kept by links) to opts.export_file as asciicast v2,
// whole or not at all. Throws attach_error.
void export_recording(const options& opts);

/* session_terminal.cpp */

// The size of the session's terminal now, read from the terminal the
// application runs on; nothing once it has gone or cannot be reached.
std::optional<qorvel::terminal_size> session_terminal_size(pid_t app_pid);

// The size of the terminal on fd, if fd is one.
std::optional<qorvel::terminal_size> window_size(int fd);

/* presence.cpp */

// Marks this process as a client of the session for as long as it lives:
// a shared lock on a range of <id>_buf far past any data, which the session
// program never locks. Does nothing when the lock cannot be had.
class presence_mark {
public:
    explicit presence_mark(const qorvel::session_paths& paths);

private:
    unique_fd fd_;
};

// Whether some client holds its mark on the session (cheap: one lock query).
bool client_attached(const qorvel::session_paths& paths);

/* lookup.cpp */

// Throws attach_error when the session's files are missing, saying where it
// looked and what the user may have meant: the sessions that do live in the
// per-user directory, or a session of that name in the working directory.
void check_session_exists(const qorvel::session_paths& paths, const std::string& id);

/* listing.cpp */

// Prints the live sessions of the per-user directory to standard output,
// one per line: id, pid, age in seconds, attached (yes or no), application,
// separated by tabs. A session whose application has exited is left out:
// it is gone within seconds, and -c on its id waits for that.
void list_user_sessions();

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

// The signals the client acts on (INT, TERM, HUP, QUIT, TSTP, CONT, WINCH) are held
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

/* attach_loop.cpp */

struct attach_outcome {
    enum kind { detached, ended, signalled };
    kind how;
    int sig = 0; // for signalled
    bool at_line_start = true; // where a message can start
    std::string size_note; // "", or how the window and the session's terminal differ
};

// Attaches standard input and output to the session until it ends, the user
// detaches or a signal arrives. The terminal is back in the user's settings
// (and out of every mode the session's application set) when this returns or
// throws.
attach_outcome attach_to_session(const qorvel::session_paths& paths, const options& opts);
