#pragma once

// Signal dispositions, set in one way only. Everything here is
// async-signal-safe, so it may also run in a handler or after a fork.

namespace qorvel::posix {

using handler_fn = void (*)(int);

// What an interrupted blocking call does while a handler is installed.
enum class on_interrupt {
    restart, // the call goes on (SA_RESTART)
    fail, // the call fails with EINTR: for a timer that cuts a wait short
};

// Installs fn (or SIG_DFL, SIG_IGN) for sig, like signal() but with stated
// semantics: the handler stays installed and its own signal is blocked while
// it runs. Returns the previous handler, or SIG_ERR when sig cannot be caught.
handler_fn install_handler(int sig, handler_fn fn, on_interrupt calls = on_interrupt::restart);

// True when sig is ignored (SIG_IGN) in this process.
bool is_ignored(int sig);

// Every signal back to its default action and none blocked: for a child
// between fork and exec, forked with every signal held, so that the program
// it runs starts clean and no handler of its parent runs in it meanwhile. A
// signal that came while held and ignored is dropped, as it would have been
// without the hold, rather than acted on by its default. Signals that cannot
// be changed are left alone.
void reset_signals();

// Takes the next signal from a non-blocking signalfd; 0 when none is
// pending (or the descriptor failed).
int take_signal(int signal_fd);

// Ends the process by sig with the default action: the handler reset, the
// signal raised and unblocked. Where sig's default does not end a process
// (SIGCHLD, SIGCONT, ...), or it is reported later, ends with _exit(128 + sig).
[[noreturn]] void end_by_signal(int sig);

} // namespace qorvel::posix
