#pragma once

// The terminal bridge: the worker processes that move bytes between the
// pseudo-terminal and the session files, and the primitives they share.
//
// Every spawn_* / launch_* function returns the child's pid to the caller and
// never returns in the child. A failure while a worker is being started ends
// the calling process through fail(), after the clean-up that the session
// layer registered with set_failure_cleanup().

#include "bridge/unique_fd.h"

#include <csignal>
#include <cstddef>
#include <sys/types.h>

// Pause and readiness time-out of every worker loop, in milliseconds.
inline constexpr int POLL_STEP_MS = 20;
// How long the relay waits for a reader, and for output within a fetch.
inline constexpr int WAIT_LIMIT_MS = 10000;
// Most bytes one fetch of <id>_out returns. Below PIPE_BUF, so a batch enters
// the FIFO whole.
inline constexpr std::size_t BATCH_MAX = 1000;

/* primitives.cpp */

// Sleeps ms milliseconds (0..999 is the range the loops use; longer works
// too) and returns ms, the nominal time, even when a signal cut it short.
int pause_ms(int ms);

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

// Writes all len bytes, retrying partial writes and EINTR. Returns false when
// the descriptor refused the rest.
bool write_all(int fd, const void* data, std::size_t len);

// read(2) with EINTR retried.
ssize_t read_retrying(int fd, void* data, std::size_t len);

// The signal mask that every child gets back right after the fork. The main
// process blocks its termination signals while it starts up; the workers and
// the application must not inherit that.
void set_child_signal_mask(const sigset_t& mask);

// fork(2) that restores the child signal mask in the child.
pid_t fork_child();

// fork_child() for a capture, relay or feeder worker: the child is renamed
// (visible in ps and /proc/PID/comm) and is killed outright when the process
// that forked it dies, whatever killed that.
pid_t fork_worker(const char* name);

/* bell.cpp */

// A wake-up line from the capture worker to the relay: the capture rings it
// after every block it stores, so the relay can sleep while a fetch waits for
// output instead of re-reading the buffer file on a timer. Both ends are
// non-blocking and close on exec. If the pipe cannot be made, both ends are
// empty and the relay falls back to polling every POLL_STEP_MS.
struct output_bell {
    unique_fd ring_end;
    unique_fd listen_end;
};
output_bell make_output_bell();

// Tells the listener that new output is stored. Never blocks; a full pipe
// already means "wake up".
void ring_bell(int ring_fd);

// Waits up to ms milliseconds for the bell, then empties it. Without a bell
// (empty, or its ringer has gone, which empties it) it sleeps one poll step
// instead, bounded by ms.
void await_bell(unique_fd& listen_end, int ms);

/* terminal.cpp */

// Window size that the session's terminal starts with.
inline constexpr unsigned short TERMINAL_ROWS = 24;
inline constexpr unsigned short TERMINAL_COLUMNS = 80;

// Opens a new pseudo-terminal of TERMINAL_ROWS x TERMINAL_COLUMNS with output
// post-processing off and starts app_argv (null-terminated; app_argv[0] may be
// null) on its slave side as the leader of a new session. Stores the master
// descriptor (close-on-exec) in *master_out. If the application cannot be
// run, the child writes one failure line to the terminal and ends with status
// 1. Fails with "could not fork or more pseudo terminals available".
pid_t launch_terminal(int* master_out, char* const app_argv[]);

/* capture.cpp */

// Creates the buffer file buf_name for the capture (mode 0600, emptied if it
// exists, links not followed). Fails with "creating buffer <id>_out failed".
unique_fd create_buffer_file(const char* buf_name);

// Starts the capture worker, which copies everything that the terminal outputs,
// block by block and unchanged, into buf_fd (from offset 0 on) and rings the
// bell after each block. It ends with status 1 when the terminal hangs up.
// Fails with "fork failed".
pid_t spawn_capture(int master_fd, int buf_fd, int bell_ring_fd);

/* relay.cpp */

// Opens buf_name for reading and starts the relay worker, which hands the
// buffered output to each reader of the FIFO out_name as one batch (see
// gather_batch). It ends with status 1 when no reader has come for more than
// WAIT_LIMIT_MS. A batch that a reader did not take (it closed early) is not
// lost: it comes with the next fetch.
// Fails with "open buffer <id>_out failed" or "fork failed".
pid_t spawn_relay(const char* buf_name, const char* out_name, int bell_listen_fd);

// Reads the next batch from buf_fd into batch (room for BATCH_MAX bytes) and
// returns its size. The batch is whatever is stored from the current offset
// on, up to the first read that finds nothing more or up to BATCH_MAX bytes.
// When nothing is stored yet it waits, on the bell, for the first output for
// about idle_limit_ms (the protocol's 500 poll steps of POLL_STEP_MS, plus the
// last) and returns 0 if none came.
std::size_t gather_batch(int buf_fd, unique_fd& bell, char* batch, int idle_limit_ms);

/* feeder.cpp */

// Opens the FIFO in_name and starts the input feeder, which copies every byte
// written into it, unchanged and in order, to the master side. It holds the
// FIFO open for reading and writing for the whole session, so a front-end's
// non-blocking open always finds a reader and nothing is lost between two
// writers. Fails with "input pipe not found" or "fork failed".
pid_t spawn_feeder(const char* in_name, int master_fd);
