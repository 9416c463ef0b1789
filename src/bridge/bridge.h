#pragma once

// The terminal bridge: the worker processes that move bytes between the
// pseudo-terminal and the session files, and the primitives they share.
//
// Every spawn_* / launch_* function returns the child's pid to the caller and
// never returns in the child. A failure while a worker is being started ends
// the calling process through fail(), after the clean-up that the session
// layer registered with set_failure_cleanup().

#include "posix/unique_fd.h"
#include "qorvel/protocol.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <sys/types.h>

// The descriptor owner of the POSIX layer, under the name the bridge and the
// session have always used.
using qorvel::posix::unique_fd;

/* primitives.cpp */

// Sleeps ms milliseconds; a signal may cut it short.
void pause_ms(int ms);

// Waits up to ms milliseconds for fd to become readable (or hung up).
// Returns 1 when readable, 0 on time-out, -1 on error (a closed descriptor
// included). ms = 0 tests without waiting; ms < 0 waits without limit.
int await_readable(int fd, int ms);

// Writes "failed - <msg>\n" to standard error as one line and ends the calling
// process with _exit(1): no exit handlers, no stdio flush. If the calling
// process registered a failure clean-up, that runs first.
[[noreturn]] void fail(const char* msg);

// Registers the step that fail() runs before it ends this process (nullptr:
// none). Children do not inherit it: a worker that fails just ends.
void set_failure_cleanup(void (*cleanup)());

// The signal mask that every child gets back right after the fork. The main
// process blocks its ending signals while it runs; the workers and the
// application must not inherit that.
void set_child_signal_mask(const sigset_t& mask);

// fork(2) that restores the child signal mask in the child.
pid_t fork_child();

// Closes every descriptor above standard error except those in keep, so a
// process holds nothing it was not meant to (negative entries are ignored).
void close_all_but(std::initializer_list<int> keep);

// fork_child() for a capture, relay or feeder worker: the child is renamed
// (visible in ps and /proc/PID/comm), keeps only the descriptors in keep
// (besides standard input, output and error), dumps no core, and is killed
// outright when the process that forked it dies, whatever killed that.
pid_t fork_worker(const char* name, std::initializer_list<int> keep);

/* bell.cpp */

// How often the relay looks for output while a fetch waits and it has no
// bell to sleep on.
inline constexpr int BELL_FALLBACK_MS = 20;

// A wake-up line from the capture worker to the relay: the capture rings it
// after each block it stores while the relay listens, so the relay can sleep
// while a fetch waits for output instead of re-reading the buffer file on a
// timer. Both ends are non-blocking and close on exec. If the pipe cannot be
// made, both ends are empty and the relay falls back to looking every
// BELL_FALLBACK_MS. The pipe is all the two share: the relay listens by
// emptying it, and a chime left unread means it need not be rung again.
struct output_bell {
    unique_fd ring_end;
    unique_fd listen_end;
};
output_bell make_output_bell();

// Tells the listener that new output is stored: writes a chime unless one is
// still unread (one ioctl per block, where a write would wake the relay
// again and cost more). Call it after the block is in the file. Never
// blocks.
void ring_bell(int ring_fd);

// Waits up to ms milliseconds for the bell. The caller looks at the buffer
// between calls: a call that finds the bell not yet listening (the first one,
// and the first after each wake-up) only empties it, so that the next block
// rings, and returns at once, so that output stored just before is not
// missed. The chime that woke it stays unread until the next call, so the
// blocks stored while it delivers do not ring. Without a bell (empty, or its
// ringer has gone, which empties it) it sleeps BELL_FALLBACK_MS instead,
// bounded by ms.
void await_bell(unique_fd& listen_end, int ms);

// The listener found output after all and goes off to deliver it: it will
// empty the bell before it waits again. No system call.
void stop_listening();

/* terminal.cpp */

// Opens a new pseudo-terminal of the given size with output post-processing
// off and starts app_argv (null-terminated; app_argv[0] may be null) on its
// slave side as the leader of a new session, holding no descriptor but its
// terminal, every signal at its default action and none blocked. Stores the master descriptor
// (close-on-exec) in *master_out. If the application cannot be run, the child writes one failure
// line to the terminal and ends with status 1. Fails with "could not fork or more pseudo terminals
// available".
pid_t launch_terminal(int* master_out, char* const app_argv[], qorvel::terminal_size size);

// Sets the terminal's window size and makes sure its foreground process group
// gets SIGWINCH, also when the size did not change (a front-end that
// re-attaches asks a full-screen program to redraw this way).
void resize_terminal(int master_fd, qorvel::terminal_size size);

/* transcript.cpp */

// How the capture keeps the transcript.
struct transcript_options {
    std::uint64_t limit = 0; // QORVEL_BUF_LIMIT in bytes; 0: all of it
    int time_fd = -1; // <id>_time, open for writing; -1: no timing file
};

// Nothing when the file open as buf_fd (new, empty and open for writing) can
// hold a bounded transcript: its file system's block size divides
// qorvel::BUF_CHUNK, it punches holes and it tells them from data. Otherwise
// why not, for the failure line. Leaves the file empty.
const char* why_no_bounded_transcript(int buf_fd);

// The capture's account of the transcript it stores: how long it is; with a
// limit, how much of its front is dropped (always whole chunks, by
// qorvel::dropped_prefix); with a timing file, when its blocks came in. Its
// cost while output flows: with a limit one punch per chunk; with timing a
// clock reading and a readiness test per block and one line per run of
// qorvel::TIMING_RUN_MS. Nothing at all while the terminal is quiet.
class transcript_keeper {
public:
    // The timing file's first line counts from now.
    transcript_keeper(int buf_fd, const transcript_options& options);

    // A block of len bytes has come in and is about to be stored. Drops the
    // chunks at the front that the limit no longer keeps once it is (all of
    // them written long ago, since a chunk is far less than the limit), so
    // the disk never holds more than the limit and a chunk, and a full disk
    // gets the room back before the block needs it. Counts the block into the
    // timing file's current line, or writes that line (its blocks are all
    // stored by now) and starts the next.
    void before_store(std::size_t len);

    // Before the capture waits for the terminal: writes the timing line of
    // the blocks stored so far unless more output is already waiting, so the
    // lengths in the timing file sum to the size of <id>_buf while the
    // capture waits.
    void before_wait(int master_fd)
    {
        if (run_length_ > 0)
            end_run_if_quiet(master_fd);
    }

    // The capture ends: the last timing line is written.
    void finish();

private:
    void drop_front();
    void end_run_if_quiet(int master_fd);
    void write_timing_line();
    std::int64_t microseconds_since_start() const;

    int buf_fd_;
    std::uint64_t limit_;
    std::uint64_t end_ = 0;
    std::uint64_t dropped_ = 0;
    int time_fd_;
    std::chrono::steady_clock::time_point start_;
    std::int64_t last_line_at_us_ = 0; // when the block of the previous line came
    std::int64_t run_start_us_ = 0; // when the first block of the current line came
    std::size_t run_length_ = 0; // 0: no line pending
};

/* capture.cpp */

// Starts the capture worker, which copies everything that the terminal outputs,
// block by block and unchanged, into buf_fd (from offset 0 on), keeps it as
// options say and rings the bell after each block. A block the file cannot
// take yet (a full disk) is kept and retried with a growing pause while the
// terminal holds back the application. The worker ends with status 1 when the
// terminal hangs up. Fails with "fork failed".
pid_t spawn_capture(int master_fd, int buf_fd, int bell_ring_fd, const transcript_options& options);

// Writes the whole of len bytes at the file's offset; waits out a full disk,
// with pauses from a few milliseconds growing to a second, for as long as it
// takes. The capture stores its blocks and the timing file's lines with it.
void store_block(int fd, const char* block, std::size_t len);

/* relay.cpp */

// Starts the relay worker, which reads the transcript through buf_fd (its own
// descriptor, opened for reading) and hands the buffered output to each
// reader of the FIFO held by out_held (an O_PATH descriptor; out_name is the
// FIFO's name where /proc is missing) as one batch (see gather_batch). It
// opens the FIFO again for each fetch through its hold, whatever its name
// holds by then. It ends with status 1 when no reader has come for more than
// idle_limit_ms (0: it waits for ever). Bytes of a batch that no reader read
// (one that closed early, or lingered after its end-of-file and then left)
// go to the next fetch. Fails with "fork failed".
pid_t spawn_relay(
    int buf_fd, int out_held, const char* out_name, int bell_listen_fd, int idle_limit_ms);

// Reads the next batch from the transcript open as buf_fd into batch (room for
// qorvel::BATCH_MAX bytes), moves offset past it and returns its size. The
// batch is whatever is stored from offset on, up to the first read that
// finds nothing more or up to BATCH_MAX bytes. Output that a bounded
// transcript dropped is skipped (qorvel::read_transcript): a batch starts at
// the first kept byte and ends before a dropped span. When nothing is stored
// yet it waits, on the bell, for the first output for about wait_ms (plus
// one relay step) and returns 0 if none came.
std::size_t gather_batch(
    int buf_fd, std::uint64_t& offset, unique_fd& bell, char* batch, int wait_ms);

/* feeder.cpp */

// Starts the input feeder, which copies every byte written into the FIFO
// in_fd, unchanged and in order, to the master side. The caller opened the
// FIFO for reading and writing (see open_session_fifo), so a front-end's
// non-blocking open always finds a reader and nothing is lost between two
// writers. Fails with "fork failed".
pid_t spawn_feeder(int in_fd, int master_fd);
