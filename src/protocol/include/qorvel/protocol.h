#pragma once

// The front-end protocol's facts, each said once: the session files and the
// order they come and go in, the batch limit, the size grammar, the control
// lines, the settings in the environment and the timings a front-end can
// see. The session program, the client library, qorvel-attach, the tests and
// the benchmarks take them from here; protocol_facts prints them all as one
// JSON object, against which the Python and JavaScript copies are checked.
//
// A session of id ID is these files (all 0600, owned by the user):
//
//   ID_pid  regular file, "%d\n": the application's pid. The session's main
//           process holds an open-file-description lock on it while it lives.
//   ID_buf  regular file: the raw transcript; it only grows. With
//           QORVEL_BUF_LIMIT its oldest part becomes a hole (see
//           read_transcript).
//   ID_time regular file, only with QORVEL_TIMING=1: when each block of
//           ID_buf came in, one TIMING_LINE_FORMAT line per block.
//   ID_out  FIFO: open, read to end-of-file, close = one batch of 0..BATCH_MAX
//           bytes.
//   ID_ctl  FIFO: control lines such as "size 120x40\n".
//   ID_in   FIFO: bytes written are typed. The last file to appear.

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qorvel {

/* The session files */

enum class session_file { pid, buf, time, out, ctl, in };

// What follows the id in the file's name, with nothing between.
constexpr std::string_view suffix_of(session_file file)
{
    switch (file) {
    case session_file::pid:
        return "_pid";
    case session_file::buf:
        return "_buf";
    case session_file::time:
        return "_time";
    case session_file::out:
        return "_out";
    case session_file::ctl:
        return "_ctl";
    case session_file::in:
        return "_in";
    }
    return "";
}

// ID_out, ID_ctl and ID_in are FIFOs; ID_pid, ID_buf and ID_time regular
// files.
constexpr bool is_fifo_file(session_file file)
{
    return file == session_file::out || file == session_file::ctl || file == session_file::in;
}

// ID_time exists only in a session started with QORVEL_TIMING=1; every
// other file in every session.
constexpr bool is_optional_file(session_file file)
{
    return file == session_file::time;
}

// The order a starting session makes its files in: a front-end that finds
// ID_in finds them all.
inline constexpr std::array<session_file, 6> CREATION_ORDER { session_file::pid, session_file::buf,
    session_file::time, session_file::out, session_file::ctl, session_file::in };
// The order an ending session removes them in: ID_pid is the last to go, and
// its lock ends with the main process.
inline constexpr std::array<session_file, 6> REMOVAL_ORDER { session_file::buf, session_file::time,
    session_file::in, session_file::ctl, session_file::out, session_file::pid };

// A failure the user caused or can act on, thrown by the front-end side of
// the protocol (here and in the client library); what() is one line, with
// control characters of names shown as '?'.
struct client_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The file names of session `id`. An id with a '/' is a path: its files lie
// in that directory; otherwise they lie in the current directory ("." in
// dir).
struct session_paths {
    std::string id; // as given
    std::string dir; // the directory of the files: ".", "/" or the id's directory part
    std::string name; // the id's last component: what a listing of the directory shows
    std::string pid, buf, time, out, in, ctl;

    // For a front-end: throws client_error for an id that names no file
    // (empty, or ending in '/').
    explicit session_paths(std::string session_id);
    // For the session program, which takes its id verbatim: the names of any
    // id, the empty one ("_pid", ...) and one that ends in '/' included.
    static session_paths verbatim(std::string session_id);

    const std::string& of(session_file file) const;

private:
    struct unchecked { };
    session_paths(std::string session_id, unchecked);
};

/* Fetching: <id>_out */

// Most bytes one fetch of ID_out returns. Below PIPE_BUF, so the session
// writes a batch into the FIFO whole.
inline constexpr std::size_t BATCH_MAX = 1000;
static_assert(BATCH_MAX < PIPE_BUF);

// How long a fetch that finds no output waits for some before its batch
// ends empty.
inline constexpr int FETCH_WAIT_MS = 10000;
// The relay's step: a fetch is served no sooner than this after the previous
// one ended (the session closes ID_out after a batch and opens it again for
// the next reader).
inline constexpr int RELAY_STEP_MS = 20;
// A front-end's deadline for one fetch: one that has not ended after this
// long (the fetch's wait and a margin) means the session is gone, killed
// outright.
inline constexpr int FETCH_LIMIT_MS = FETCH_WAIT_MS + 2000;

/* The terminal's size: "COLSxROWS" */

// Columns first, as in "COLSxROWS". 80x24 unless QORVEL_SIZE or ID_ctl says
// otherwise.
struct terminal_size {
    int columns = 80;
    int rows = 24;
    friend bool operator==(const terminal_size&, const terminal_size&) = default;
};

// The fewest and the most columns or rows a session's terminal may have.
inline constexpr int SIZE_SIDE_MIN = 1;
inline constexpr int SIZE_SIDE_MAX = 10000;
// Between the columns and the rows.
inline constexpr char SIZE_SEPARATOR = 'x';

// Both sides from SIZE_SIDE_MIN to SIZE_SIDE_MAX.
constexpr bool in_bounds(terminal_size size)
{
    return size.columns >= SIZE_SIDE_MIN && size.columns <= SIZE_SIDE_MAX
        && size.rows >= SIZE_SIDE_MIN && size.rows <= SIZE_SIDE_MAX;
}

// Reads "COLSxROWS": each side decimal digits (leading zeros allowed) in
// bounds, nothing else around them.
std::optional<terminal_size> parse_size(std::string_view text);
// "COLSxROWS".
std::string format_size(terminal_size size);

/* Control lines: <id>_ctl */

// Longest line that ID_ctl takes, newline included; longer ones are dropped
// whole.
inline constexpr std::size_t CONTROL_LINE_MAX = 64;
// The one command: "size COLSxROWS\n" sets the terminal's size and makes the
// application redraw. Every other line is dropped without effect.
inline constexpr std::string_view SIZE_COMMAND = "size ";

// "size COLSxROWS\n".
std::string size_line(terminal_size size);
// The size that one control line (its newline taken off) asks for; nothing
// for any other line.
std::optional<terminal_size> parse_size_line(std::string_view line);

/* Settings: the environment of a starting session */

// The terminal's size at the start, "COLSxROWS".
inline constexpr char SIZE_VARIABLE[] = "QORVEL_SIZE";
// How long the session waits for a fetch before it ends: whole seconds from
// IDLE_LIMIT_MIN_SECONDS (0: never) to IDLE_LIMIT_MAX_SECONDS.
inline constexpr char IDLE_LIMIT_VARIABLE[] = "QORVEL_IDLE_LIMIT";
inline constexpr int IDLE_LIMIT_MIN_SECONDS = 0;
inline constexpr int IDLE_LIMIT_MAX_SECONDS = 2000000;
// Without QORVEL_IDLE_LIMIT.
inline constexpr int DEFAULT_IDLE_LIMIT_SECONDS = 10;

// Reads a QORVEL_IDLE_LIMIT value: decimal digits only, in bounds.
std::optional<int> parse_idle_limit(std::string_view text);

/* The bounded transcript: QORVEL_BUF_LIMIT */

// Keeps at most about this much of ID_buf on disk: bytes, or a number with
// one of BUF_LIMIT_UNITS after it; 0 (or unset) keeps everything. With a
// limit the session punches holes into the front of ID_buf (offsets never
// change, the size keeps growing): the dropped bytes read as zeros, and
// every reader must tell them from output (see read_transcript).
inline constexpr char BUF_LIMIT_VARIABLE[] = "QORVEL_BUF_LIMIT";
inline constexpr std::uint64_t BUF_LIMIT_MIN = std::uint64_t(1) << 20;
inline constexpr std::uint64_t BUF_LIMIT_MAX = std::uint64_t(1) << 40;
// The suffixes of a limit and what they multiply by (binary).
struct size_unit {
    char suffix;
    std::uint64_t bytes;
};
inline constexpr std::array<size_unit, 3> BUF_LIMIT_UNITS { size_unit {
                                                                'K', std::uint64_t(1) << 10 },
    size_unit { 'M', std::uint64_t(1) << 20 }, size_unit { 'G', std::uint64_t(1) << 30 } };
// The dropped prefix grows in whole chunks of this many bytes: a multiple of
// the block size of every file system a session's files may lie on (the
// session refuses a limit on one where it is not).
inline constexpr std::uint64_t BUF_CHUNK = std::uint64_t(1) << 20;
static_assert(BUF_LIMIT_MIN >= BUF_CHUNK);

// Reads a QORVEL_BUF_LIMIT value: decimal digits, then at most one suffix of
// BUF_LIMIT_UNITS; 0 or from BUF_LIMIT_MIN to BUF_LIMIT_MAX bytes.
std::optional<std::uint64_t> parse_buf_limit(std::string_view text);

// How much of the front of ID_buf is dropped once the transcript has reached
// end bytes under limit (0: none): whole chunks, as many as leave at least
// limit bytes kept. It only grows with end, so the dropped bytes are always
// one prefix [0, dropped_prefix) of the file.
constexpr std::uint64_t dropped_prefix(std::uint64_t end, std::uint64_t limit)
{
    if (limit == 0 || end <= limit)
        return 0;
    return (end - limit) / BUF_CHUNK * BUF_CHUNK;
}

// The reader's rule, for any reader of ID_buf: read, then ask where the data
// begins (lseek SEEK_DATA). Bytes read below that offset were dropped, before
// or during the read, and may be zeros: they are never output. The look comes
// after the read, and the dropped prefix only grows, so what it calls data
// was data when it was read.
struct transcript_read {
    std::size_t kept = 0; // bytes of output, now at the start of the buffer
    std::uint64_t skipped_from = 0; // the dropped span [skipped_from, skipped_to)
    std::uint64_t skipped_to = 0; // that this read passed over; empty if none
};
// Reads up to len bytes of the transcript open as fd at offset (pread: the
// descriptor's own position is not used) and moves offset past everything
// it read or skipped. kept == 0 with no span skipped: nothing is stored past
// offset now (or a read error, errno set, which a reader treats alike).
transcript_read read_transcript(int fd, std::uint64_t& offset, char* into, std::size_t len);

/* The timing file: QORVEL_TIMING */

// "1" adds ID_time to the session; "0" (or unset) leaves it out. Nothing else
// is taken.
inline constexpr char TIMING_VARIABLE[] = "QORVEL_TIMING";
inline constexpr std::array<std::string_view, 2> TIMING_VALUES { "0", "1" };
// Reads a QORVEL_TIMING value.
std::optional<bool> parse_timing_setting(std::string_view text);

// One line of ID_time, in the classic format of terminal recorders and their
// replayers: seconds since the previous line's block (the first: since the
// capture started), a space, the block's length in bytes. A line is written
// after its block is stored, so the lengths never sum to more than the size
// of ID_buf; they sum to it whenever the capture waits for output.
inline constexpr char TIMING_LINE_FORMAT[] = "%.6f %zu\n";
// While output flows, the blocks that come within this long of a line's first
// block share its line: the lines lag the transcript by at most about this.
inline constexpr int TIMING_RUN_MS = 5;

// The header field of an asciicast exported from a bounded transcript: how
// many bytes at the transcript's start were dropped before the export (its
// first event is the block that holds the first byte kept).
inline constexpr char ASCIICAST_SKIPPED_FIELD[] = "skipped_bytes";

// How often a front-end that only follows ID_buf fetches to keep the session
// alive: well inside the default idle limit.
inline constexpr int KEEP_ALIVE_MS = 3000;
static_assert(KEEP_ALIVE_MS < DEFAULT_IDLE_LIMIT_SECONDS * 1000);

/* The end of a session */

// Between the application's end (or the ending signal) and the removal of
// the files: the front-end's last chance to fetch the tail of the output.
inline constexpr int GRACE_PAUSE_SECONDS = 5;

} // namespace qorvel
