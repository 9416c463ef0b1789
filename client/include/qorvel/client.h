#pragma once

// The qorvel front-end client library: everything a C++ front-end needs to
// speak to a session through its files, and nothing of the session program's
// insides. The files, their names (session_paths), the size grammar
// (terminal_size) and the numbers are the protocol's, in qorvel/protocol.h.
//
// When the application exits the session waits about five seconds (the tail
// can still be fetched), removes its files in REMOVAL_ORDER, and ends. A
// session nobody fetches from for its idle limit (ten seconds unless
// QORVEL_IDLE_LIMIT says otherwise) ends too.
//
// Conventions of this header:
// - Failures that the user can cause or act on (a missing session, a name
//   held by the wrong kind of file, a directory of another user, a bad size,
//   a session program that cannot be found or refuses to start) are thrown as
//   client_error, whose what() is one line ready to print after the program's
//   name. Expected outcomes of talking to a session that may end at any
//   moment (it is gone, a deadline passed) are return values instead.
// - No call blocks without a limit. Every descriptor is close-on-exec and
//   owned by the object that opened it. Nothing here installs a signal
//   handler or changes the signal mask of the calling process (for its fork,
//   start_session() holds every signal in the calling thread and then gives
//   the thread its mask back).
// - Paths are used as given and never followed when they are symbolic links.
// - A session's files are its user's: a file of another user at a session's
//   name (someone put it there, in a directory others may write) is never
//   taken for the session's. Calls that throw for a wrong kind of file throw
//   for it too; output_fetch, session_alive and read_session_pid take it for
//   a session that is gone.
// - The classes are move-only and not thread-safe; distinct objects may be
//   used from distinct threads.

#include "posix/unique_fd.h"
#include "qorvel/protocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qorvel {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

/* The protocol's deadlines, as durations */

// A fetch with no output returns empty after about ten seconds; one that has
// not ended after this long means the session is gone (killed outright).
inline constexpr milliseconds FETCH_LIMIT { FETCH_LIMIT_MS };
// A front-end that only follows ID_buf fetches this often to keep the
// session alive (well inside the default idle limit of ten seconds).
inline constexpr milliseconds KEEP_ALIVE_INTERVAL { KEEP_ALIVE_MS };
// How long start_session() waits for a new session by default.
inline constexpr milliseconds START_LIMIT { 10000 };

/* paths.cpp */

// The per-user session directory, without touching the file system:
// $XDG_RUNTIME_DIR/qorvel when XDG_RUNTIME_DIR is set to an absolute path,
// else /tmp/qorvel-<uid>.
std::string user_session_dir_path();

// user_session_dir_path(), made (mode 0700) if it does not exist. Throws
// client_error when it cannot be made, or when it is not a directory (a
// symbolic link there is refused too) or belongs to another user. An existing
// directory of the user's own that is open to others is made 0700.
std::string ensure_user_session_dir();

// The session a user names: a name with a '/' is used as a path, as given; a
// bare name lies in the per-user directory, which is made if needed (throws
// like ensure_user_session_dir()).
session_paths locate_session(const std::string& name);

/* liveness.cpp */

// True while a session of these paths is alive: its main process holds the
// lock on ID_pid. Only queries (F_OFD_GETLK), so it cannot disturb a session
// that is starting. False when ID_pid is missing or cannot be opened.
bool session_alive(const session_paths& paths);

// True while a session is alive but its application has exited: it is in
// its grace pause (or removing its files) and ends within about
// GRACE_PAUSE_SECONDS. False when it is not alive, is still starting (no pid
// yet) or its application runs. (A pid taken again by another process within
// those seconds would make an ending session look running.)
bool session_ending(const session_paths& paths);

// The application's pid from ID_pid; nothing when the file is missing, not
// yet completely written, or holds no positive number.
std::optional<pid_t> read_session_pid(const session_paths& paths);

// Ready to use: the pid is written and ID_in takes a non-blocking writer
// (which the session allows from the moment ID_in exists until it ends).
bool session_ready(const session_paths& paths);

// Waits, polling every 10 ms, until session_ready() or until limit passes.
// Returns whether it became ready.
bool wait_until_ready(const session_paths& paths, milliseconds limit);

// For a front-end about to attach: throws client_error unless ID_out and
// ID_in exist and are FIFOs. The message names the session ("no session X
// here") when they are missing, the path when one is a symbolic link or
// another kind of file.
void check_session_files(const session_paths& paths);

/* listing.cpp */

struct session_info {
    session_paths paths; // paths.name is the id within the directory
    pid_t pid = 0; // the application's pid; 0 when ID_pid could not be read
    // The application's command line from /proc/<pid>/cmdline, words joined
    // by spaces, control characters as '?'; empty when it cannot be read.
    std::string application;
    // When the session wrote ID_pid, i.e. when it started.
    std::chrono::system_clock::time_point started;
};

// The live sessions (session_alive()) whose files lie in dir, sorted by
// name. Throws client_error when dir cannot be read.
std::vector<session_info> list_sessions(const std::string& dir);

/* fetch.cpp */

enum class fetch_status {
    batch, // a whole batch was read (it may be empty)
    gone, // ID_out is missing or not a FIFO: the session has ended
    timed_out, // the limit passed, or give_up() held, before the batch ended
};

struct fetch_result {
    fetch_status status = fetch_status::gone;
    std::string bytes; // the batch; for timed_out, what had come (the rest is not lost)
};

// One fetch with a deadline: opens ID_out without blocking, polls until the
// session has opened its end, reads to end-of-file and closes. give_up, when
// given, is asked about every 50 ms while nothing has come; when it holds the
// fetch ends as timed_out. Bytes of a batch that was not read to its end are
// delivered again by the next fetch.
fetch_result fetch_batch(const session_paths& paths, milliseconds limit = FETCH_LIMIT,
    const std::function<bool()>& give_up = {});

// One fetch at a time, for an event loop: start() opens it, the loop polls
// fd() for POLLIN (it becomes readable, or hung up, only once the session has
// written the batch or closed its end) and calls collect(). A fetch open for
// longer than FETCH_LIMIT (see started_at()) means the session is gone.
class output_fetch {
public:
    explicit output_fetch(const session_paths& paths);

    // Opens the next fetch unless one is open. Returns false when ID_out is
    // missing or not a FIFO: the session has ended.
    bool start();
    bool active() const { return static_cast<bool>(fd_); }
    // The descriptor to poll for POLLIN; -1 when no fetch is open.
    int fd() const { return fd_.get(); }
    // When the open fetch was started.
    steady::time_point started_at() const { return started_at_; }

    enum class step {
        more, // nothing more to read now; poll again
        complete, // end-of-file: the batch is whole and the fetch closed
        failed, // a read error; the fetch is closed
    };
    // Appends what has arrived to into, without blocking.
    step collect(std::string& into);
    // Closes the fetch early; what it did not read comes with the next one.
    void stop() { fd_.reset(); }

private:
    std::string path_;
    posix::unique_fd fd_;
    steady::time_point started_at_ {};
};

/* input.cpp */

// Types bytes into ID_in: opens it without blocking, writes every byte
// (waiting for room up to limit), closes. Returns false when the session does
// not take input (it has ended: ENOENT, ENXIO, or nobody reads any more) or
// the limit passed before all was written; bytes written before are typed.
// Throws client_error when ID_in is a symbolic link or no FIFO.
bool type_bytes(
    const session_paths& paths, std::string_view bytes, milliseconds limit = milliseconds(5000));

// Keys for an event loop: ID_in stays open; bytes queue in order and go out
// as the FIFO takes them. Poll fd() for POLLOUT while has_pending().
class input_writer {
public:
    // Most bytes queued before wants_more() says to stop reading keys.
    static constexpr std::size_t PENDING_LIMIT = 1 << 16;

    // Opens ID_in. Throws client_error "session X is not running" when
    // nobody reads it (ENXIO) or it is missing, and names the path for any
    // other reason (a symbolic link, not a FIFO, no permission).
    explicit input_writer(const session_paths& paths);

    // Adds bytes to the queue; ignored once the writer is closed.
    void queue(std::string_view bytes);
    // Writes as much of the queue as fits now. Returns false once the
    // session stopped reading: the queue is dropped and the writer closed.
    bool flush();
    bool has_pending() const { return !pending_.empty(); }
    std::size_t pending_size() const { return pending_.size(); }
    // False while PENDING_LIMIT or more bytes wait.
    bool wants_more() const { return pending_.size() < PENDING_LIMIT; }
    bool is_open() const { return static_cast<bool>(fd_); }
    // -1 once closed.
    int fd() const { return fd_.get(); }

private:
    posix::unique_fd fd_;
    std::string pending_;
};

/* control.cpp */

// Writes "size COLSxROWS\n" to ID_ctl (non-blocking open, one write,
// close): the session sets its terminal to that size and makes the
// application redraw, also when the size did not change. Returns false when
// the session does not take it (ID_ctl missing or unread: it has ended, or
// its session program predates ID_ctl). Throws client_error for a size out
// of range, or when ID_ctl is a symbolic link or no FIFO.
bool send_size(const session_paths& paths, terminal_size size);

/* follow.cpp */

// Follows ID_buf from an offset on: the transcript as it is written, at disk
// speed, and the end of the session. One descriptor to poll for POLLIN covers
// all of it (inotify on the file, a pidfd on the application). The open file
// outlives the removal, so everything written can still be read afterwards.
//
// Fetching is not part of following: keep the session alive with a fetch
// every KEEP_ALIVE_INTERVAL, or start it with an idle limit of 0.
//
// A session with QORVEL_BUF_LIMIT drops the front of its transcript; a
// follower that falls that far behind skips what was dropped (the reader's
// rule of qorvel/protocol.h: it never takes a hole's zeros for output) and
// reports each span it skipped.

// Offsets [from, to) of ID_buf that the session dropped before they were read.
struct skipped_span {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    friend bool operator==(const skipped_span&, const skipped_span&) = default;
};

class buffer_follower {
public:
    // Opens ID_buf (links not followed) at offset and starts watching it and
    // the application whose pid is in ID_pid. Throws client_error "no session
    // X here" when ID_buf is missing, and names the path otherwise.
    explicit buffer_follower(const session_paths& paths, std::uint64_t offset = 0);

    // Readable when the file has grown or lost its name, or the application
    // has ended; may also wake when nothing new is to read.
    int fd() const { return events_.get(); }

    // Takes the events behind fd() and notes removal and the application's
    // end. Never blocks. read_available() calls it whenever it has caught up
    // with the file.
    void update();

    // Appends what is stored past the offset, up to max bytes, to into and
    // moves the offset on, past any dropped span it meets (see
    // take_skipped()). Returns how many bytes; 0 when nothing new is stored
    // now (only then are the events taken and the end noticed). Never
    // blocks. While it keeps returning bytes, fd() stays readable; a reader
    // faster than the output should pause a millisecond between such reads
    // rather than wait on fd() each time: a reader that sleeps on fd() is
    // woken by every write of the capture, and the capture pays for it.
    std::size_t read_available(std::string& into, std::size_t max = std::size_t(1) << 20);

    std::uint64_t offset() const { return offset_; }
    // The dropped spans passed over since the last call, oldest first (the
    // bytes appended before a span's from came before it in the transcript).
    std::vector<skipped_span> take_skipped() { return std::exchange(skipped_, {}); }
    // All bytes passed over as dropped, since the follower began.
    std::uint64_t skipped_bytes() const { return skipped_bytes_; }
    // How much the file holds now, by its open descriptor (so also after its
    // name was removed or taken by another session's file).
    std::uint64_t stored_size() const;
    // ID_buf has lost its name: the session is cleaning up and will write no
    // more.
    bool removed() const { return removed_; }
    // The application has exited (its output may still be on its way into
    // the file for a moment).
    bool application_gone() const { return gone_at_.has_value(); }
    std::optional<steady::time_point> application_gone_at() const { return gone_at_; }
    // Nothing more will come and everything has been read: the file was
    // removed, or the application and the session's main process are gone
    // (a session killed outright removes nothing). The main process gives no
    // event when it dies: once application_gone(), call update() now and then
    // (every second or so) so that this is noticed.
    bool finished() const { return finished_; }

private:
    void note_application_gone();
    void check_finished();
    std::size_t read_stored(std::string& into, std::size_t max);
    void note_skipped(skipped_span span);

    session_paths paths_;
    posix::unique_fd file_;
    posix::unique_fd events_; // epoll: the inotify watch and the pidfd
    posix::unique_fd watch_; // inotify, or the timer that stands in for it
    posix::unique_fd exit_; // pidfd, empty when unavailable or gone
    pid_t app_pid_ = 0;
    std::uint64_t offset_ = 0;
    std::vector<skipped_span> skipped_;
    std::uint64_t skipped_bytes_ = 0;
    bool stand_in_ = false; // watch_ is a timer: no inotify instance could be had
    bool removed_ = false;
    bool finished_ = false;
    std::optional<steady::time_point> gone_at_;
};

/* timing.cpp */

// One line of ID_time: a block of the transcript (or a run of blocks the
// capture merged while output flowed) and when it came in.
struct timing_entry {
    double time = 0; // seconds since the capture started
    double delay = 0; // seconds since the previous entry's block
    std::uint64_t offset = 0; // where the block begins in ID_buf
    std::uint64_t length = 0;
};

// The entries of a timing file's text, times summed in whole microseconds. A
// last line without its newline is still being written and is left out.
// Throws client_error "NAME: line N is not 'SECONDS LENGTH'".
std::vector<timing_entry> parse_timing(
    std::string_view text, const std::string& name = "the timing file");

// The entries of the timing file at path (a session's paths.time, or a link
// kept of it), opened without following links or blocking. Throws
// client_error when it is missing, no regular file or malformed.
std::vector<timing_entry> read_timing(const std::string& path);

/* asciicast.cpp */

// Decodes UTF-8 that comes in pieces as one stream: a character split
// across pieces comes out with the piece that completes it, and each maximal
// run of bytes that cannot begin or continue a character becomes one U+FFFD,
// as a streaming decoder that replaces errors does.
class utf8_stream_decoder {
public:
    // Appends the characters that bytes complete to into, as UTF-8.
    void decode(std::string_view bytes, std::string& into);
    // The stream ends: a character still incomplete becomes U+FFFD.
    void finish(std::string& into);

private:
    void start(int continuation_bytes, char32_t first_bits);

    int needed_ = 0; // continuation bytes the current character still needs
    char32_t code_ = 0;
    unsigned char lowest_ = 0x80, highest_ = 0xbf; // the next continuation byte's range
};

// A change of the terminal's size at time (seconds since the capture
// started). The timing file holds none: a front-end that sends the size
// lines knows them.
struct resize_event {
    double time = 0;
    terminal_size size;
};

// Writes one recording as asciicast v2, the format of the common terminal
// players: a header line {"version": 2, "width": W, "height": H, ...}, then
// events in order of time: [t, "o", text] for output, [t, "r", "WxH"] for a
// resize and [t, "m", "skipped FROM-TO"] for bytes that a bounded transcript
// dropped while it was read. Times never go back: an event earlier than the
// one before takes that one's time.
class asciicast_writer {
public:
    // skipped_bytes > 0 adds the header field ASCIICAST_SKIPPED_FIELD: the
    // recording starts that far into the transcript. Throws client_error
    // for a size out of range.
    asciicast_writer(std::ostream& out, terminal_size size,
        std::optional<std::int64_t> timestamp = std::nullopt, std::uint64_t skipped_bytes = 0,
        const std::string& title = {});

    // Output that came at time; see utf8_stream_decoder. Nothing is written
    // while it only carries part of a character.
    void output(double time, std::string_view bytes);
    void resize(double time, terminal_size size);
    // The transcript's bytes [from, to) are missing: a character carried over
    // cannot be completed and ends as U+FFFD.
    void skipped(double time, std::uint64_t from, std::uint64_t to);
    // The recording ends: an incomplete character left over becomes U+FFFD.
    void finish();
    std::size_t events() const { return events_; }

private:
    void event(double time, char kind, std::string_view text);
    void flush_tail(double time);

    std::ostream& out_;
    utf8_stream_decoder decoder_;
    double last_ = 0;
    std::size_t events_ = 0;
};

struct asciicast_options {
    terminal_size size; // the terminal's size at the start
    std::vector<resize_event> resizes; // in any order
    std::optional<std::int64_t> timestamp; // the start, in seconds since the epoch
    std::string title;
};

// Writes the transcript at transcript_path with the timing file at
// timing_path to out as asciicast v2: one output event per timing line, at
// its time, the resizes among them. Of a bounded transcript it writes what is
// kept, from the timing line that holds the first byte kept on (the header
// names how many bytes were dropped before). Bytes the transcript holds past
// the timing file's last line have no time yet and are left out. Returns how
// many events it wrote. Throws client_error when a file is missing, of the
// wrong kind or malformed, or out fails.
std::size_t export_asciicast(std::ostream& out, const std::string& transcript_path,
    const std::string& timing_path, const asciicast_options& options);

// export_asciicast() of a session's ID_buf and ID_time, the timestamp (unless
// given) when the session wrote ID_pid.
std::size_t export_session_asciicast(
    const session_paths& paths, std::ostream& out, asciicast_options options);

/* start.cpp */

struct start_options {
    // The session program. Empty: "qorvel" beside the calling executable,
    // else the first on PATH.
    std::string program;
    // QORVEL_SIZE for the session; unset: whatever the caller's environment says.
    std::optional<terminal_size> size;
    // QORVEL_IDLE_LIMIT in seconds (0: never end for want of fetches);
    // unset: whatever the caller's environment says.
    std::optional<int> idle_limit_seconds;
    // QORVEL_BUF_LIMIT in bytes (0: keep the whole transcript; otherwise
    // from BUF_LIMIT_MIN to BUF_LIMIT_MAX); unset: whatever the caller's
    // environment says.
    std::optional<std::uint64_t> buf_limit;
    // QORVEL_TIMING: true keeps ID_time beside ID_buf; unset: whatever the
    // caller's environment says.
    std::optional<bool> timing;
    // More "NAME=value" entries for the session's environment, which the
    // application inherits (TERM, for instance).
    std::vector<std::string> environment;
    // How long to wait for the session to become ready.
    milliseconds ready_limit = START_LIMIT;
};

// Starts "PROGRAM <paths.id> <application...>" in the caller's working
// directory, detached: a session (setsid) of its own, every signal at its
// default and none blocked (none of the caller's handlers ever runs in the
// child), standard input and output on /dev/null, standard error kept in
// memory so that the session program's own failure line can be reported.
// Returns the session program's pid once session_ready(), so typing and
// fetching can begin. The session program is the caller's child: reap it
// (waitpid) when it ends, or let the caller's end take care of it.
//
// Throws client_error, with nothing left running or made, when: application
// is empty or its first word cannot be run (looked up on PATH), a session of
// these paths is alive, the session program cannot be found or run, it ended
// before it was ready (its failure line, else how it ended), or it was not
// ready within ready_limit (it is then ended with SIGTERM, which removes
// what it made).
pid_t start_session(const session_paths& paths, const std::vector<std::string>& application,
    const start_options& options = {});

} // namespace qorvel
