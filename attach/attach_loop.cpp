// The attached client is one poll() loop over: the open fetch of <id>_out,
// the keyboard, room in <id>_in when keys wait, the signal inbox and the
// session watch. Nothing wakes it periodically: a pending fetch is the wait,
// and the only deadlines are the ones that decide that the session is over.

#include "attach.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>

namespace {

using std::chrono::milliseconds;

// After the application's exit the session still serves its last output;
// once none has come for this long, all of it is here.
constexpr milliseconds QUIET_AFTER_EXIT(500);
// A fetch the relay has neither answered nor hung up for this long (its own
// limit is about ten seconds): no relay is left.
constexpr milliseconds NO_RELAY_LIMIT(12000);
// How often to look when the kernel cannot tell us (no pidfd or inotify).
constexpr milliseconds CHECK_TICK(200);

void write_out(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        if (put == -1 && errno == EINTR)
            continue;
        if (put == -1 && errno == EAGAIN) {
            pollfd room { fd, POLLOUT, 0 };
            (void)::poll(&room, 1, -1);
            continue;
        }
        throw attach_error(std::string("cannot write to standard output: ") + std::strerror(errno));
    }
}

int ms_until(steady::time_point deadline)
{
    auto left = std::chrono::ceil<milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

class attachment {
public:
    attachment(const session_files& files, const options& opts, pid_t app_pid)
        : opts_(opts)
        , fetch_(files.out)
        , keys_(files)
        , watch_(files, app_pid)
        , gone_before_attach_(!opts.create && watch_.application_gone())
        , last_output_(steady::now())
    { }

    attach_outcome run(raw_terminal& terminal);

private:
    enum slot { SIGNALS, FETCH, KEYBOARD, TYPING, APP_EXIT, REMOVAL, SLOTS };

    void prepare(pollfd (&fds)[SLOTS]);
    int next_timeout_ms() const;
    bool session_is_over() const;
    attach_outcome over() const;
    void show(std::string_view bytes);
    void take_output();
    // Returns true when the user pressed the detach key.
    bool take_keys();
    void handle_stop(raw_terminal& terminal, int sig);

    const options& opts_;
    output_fetch fetch_;
    typing keys_;
    session_watch watch_;
    signal_inbox signals_;
    const bool gone_before_attach_; // found ended, not started by us
    bool keyboard_open_ = true;
    bool received_any_ = false;
    bool at_line_start_ = true;
    steady::time_point last_output_;
};

void attachment::prepare(pollfd (&fds)[SLOTS])
{
    bool read_keys = keyboard_open_ && keys_.wants_more();
    fds[SIGNALS] = { signals_.fd(), POLLIN, 0 };
    fds[FETCH] = { fetch_.fd(), POLLIN, 0 };
    fds[KEYBOARD] = { read_keys ? STDIN_FILENO : -1, POLLIN, 0 };
    fds[TYPING] = { keys_.has_pending() ? keys_.fd() : -1, POLLOUT, 0 };
    fds[APP_EXIT] = { watch_.exit_fd(), POLLIN, 0 };
    fds[REMOVAL] = { watch_.removal_fd(), POLLIN, 0 };
}

int attachment::next_timeout_ms() const
{
    steady::time_point next = steady::time_point::max();
    if (watch_.application_gone())
        next = std::max(last_output_, watch_.application_gone_at()) + QUIET_AFTER_EXIT;
    if (fetch_.is_open())
        next = std::min(next, fetch_.started_at() + NO_RELAY_LIMIT);
    if (watch_.wants_tick())
        next = std::min(next, steady::now() + CHECK_TICK);
    return next == steady::time_point::max() ? -1 : ms_until(next);
}

bool attachment::session_is_over() const
{
    const auto now = steady::now();
    if (watch_.files_removed())
        return true; // its workers were ended before the names went
    if (watch_.application_gone()
        && now >= std::max(last_output_, watch_.application_gone_at()) + QUIET_AFTER_EXIT)
        return true;
    return fetch_.is_open() && now >= fetch_.started_at() + NO_RELAY_LIMIT;
}

attach_outcome attachment::over() const
{
    bool never_saw_it = gone_before_attach_ && !received_any_;
    return { never_saw_it ? attach_outcome::not_running : attach_outcome::ended, 0,
        at_line_start_ };
}

void attachment::show(std::string_view bytes)
{
    if (bytes.empty())
        return;
    write_out(STDOUT_FILENO, bytes);
    received_any_ = true;
    at_line_start_ = bytes.back() == '\n';
    last_output_ = steady::now();
}

void attachment::take_output()
{
    std::string batch;
    fetch_.collect(batch); // when it completes, the next fetch opens on the next turn
    show(batch);
}

bool attachment::take_keys()
{
    char block[4096];
    ssize_t got = ::read(STDIN_FILENO, block, sizeof block);
    if (got == -1 && (errno == EINTR || errno == EAGAIN))
        return false;
    if (got <= 0) {
        keyboard_open_ = false; // end of a piped input; the session goes on
        return false;
    }
    std::string_view keys(block, static_cast<std::size_t>(got));
    std::size_t detach_at = opts_.detach_key == NO_DETACH_KEY
        ? std::string_view::npos
        : keys.find(static_cast<char>(opts_.detach_key));
    keys_.queue(keys.substr(0, detach_at));
    keys_.flush();
    return detach_at != std::string_view::npos;
}

void attachment::handle_stop(raw_terminal& terminal, int sig)
{
    if (sig == SIGTSTP) {
        terminal.suspend();
        (void)::raise(SIGSTOP); // returns once continued
    }
    terminal.resume();
}

attach_outcome attachment::run(raw_terminal& terminal)
{
    for (;;) {
        if (!fetch_.is_open() && !fetch_.start())
            return over(); // <id>_out is gone: the session has cleaned up
        pollfd fds[SLOTS];
        prepare(fds);
        int ready = ::poll(fds, SLOTS, next_timeout_ms());
        if (ready == -1 && errno != EINTR)
            throw attach_error(std::string("poll: ") + std::strerror(errno));
        if (ready > 0) {
            if (fds[SIGNALS].revents) {
                int sig = signals_.take();
                if (sig == SIGTSTP || sig == SIGCONT)
                    handle_stop(terminal, sig);
                else if (sig != 0)
                    return { attach_outcome::signalled, sig, at_line_start_ };
            }
            if (fds[FETCH].revents)
                take_output();
            if (fds[KEYBOARD].revents && take_keys())
                return { attach_outcome::detached, 0, at_line_start_ };
            if (fds[TYPING].revents)
                keys_.flush();
        }
        watch_.check();
        if (session_is_over())
            return over();
    }
}

} // namespace

attach_outcome attach_to_session(const session_files& files, const options& opts)
{
    check_session_fifos(files);
    std::optional<pid_t> app_pid = read_application_pid(files.pid);
    if (!app_pid)
        throw attach_error("session " + printable(files.id) + " is not running ("
            + printable(files.pid) + " is missing or incomplete)");
    attachment session(files, opts, *app_pid);
    raw_terminal terminal(STDIN_FILENO);
    return session.run(terminal);
}
