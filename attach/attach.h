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

// The characters that make the session's terminal signal its application
// (interrupt, quit, suspend), while its line discipline does so; "" else.
std::string session_signal_characters(pid_t app_pid);

/* transcript.cpp */

// <id>_buf read for a replay, by a descriptor of its own.
class session_transcript {
public:
    explicit session_transcript(const qorvel::session_paths& paths); // throws attach_error

    std::uint64_t stored_size() const;
    // The first byte kept at or after offset (a bounded transcript drops its
    // beginning), or the end.
    std::uint64_t kept_from(std::uint64_t offset) const;
    // Scans the transcript up to end (what is new since the last plan) and
    // plans the model's start for the screen at end.
    replay_plan plan(std::uint64_t end, qorvel::terminal_size model, std::size_t scrollback_lines);
    // How far the transcript has been scanned.
    std::uint64_t scanned_end() const { return scan_->end(); }
    // Appends the stored bytes of [from, to) to into.
    void read(std::uint64_t from, std::uint64_t to, std::string& into) const;

private:
    void scan_to(std::uint64_t end);

    unique_fd fd_;
    std::optional<transcript_scan> scan_;
};

/* replier.cpp */

// Of the read-write clients of a session, the one that attached or typed
// last answers the application's queries (cursor position, device
// attributes, colours): one answer each, as from one terminal.
class reply_role {
public:
    explicit reply_role(const qorvel::session_paths& paths); // claims the role

    // No other client has claimed the role since this one did.
    bool answers() const;
    // Keys were typed: claims the role again if another client has it.
    void typed();

private:
    void claim();

    unique_fd fd_;
    off_t at_ = 0;
};

// Up to where in <id>_buf the application's queries have been answered (or
// passed to a terminal that answers them), shared by the session's clients
// so that none answers one twice. Kept on <id>_buf itself; read() gives
// nothing where the file system keeps no such mark.
class answered_mark {
public:
    answered_mark(const qorvel::session_paths& paths, pid_t app_pid);

    std::optional<std::uint64_t> read() const;
    // Moves the mark on to offset (never back).
    void write(std::uint64_t offset);

private:
    unique_fd fd_;
    pid_t app_pid_;
};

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

// For an end that cannot unwind (the screen model's memory ran out): the
// user's settings back at once, if a raw_terminal took them.
void restore_user_terminal() noexcept;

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

/* outer_output.cpp */

// What the client writes to the terminal it runs in (or to whatever its
// standard output is), without waiting for a terminal that draws slowly.
class outer_output {
public:
    explicit outer_output(int fd);

    // Writes what the terminal takes now and keeps the rest. Throws
    // attach_error when the output is gone.
    void write(std::string_view bytes);
    // Writes more of what waits, as far as the terminal takes it now.
    void flush();
    // Forgets what waits (a full paint follows); true when part of it was
    // written, so the terminal may be inside a sequence.
    bool drop_pending();
    // Also throws away what the terminal was given and has not read yet
    // (tcflush), as a terminal's driver does on an interrupt; the next
    // drop_pending() then says so.
    void discard_unread();
    // Writes everything that waits, waiting as long as it takes.
    void finish();

    int fd() const { return fd_; }
    std::size_t pending() const { return pending_.size() - sent_; }
    // Output given to it may not reach the terminal whole: waiting, or
    // thrown away unread.
    bool losing() const { return pending() > 0 || cut_; }

private:
    std::size_t write_some(std::string_view bytes);

    unique_fd own_;
    int fd_;
    std::string pending_;
    std::size_t sent_ = 0; // of pending_, already written
    bool cut_ = false; // written output was thrown away unread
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
