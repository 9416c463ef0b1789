// The attached client is one poll() loop over: the followed <id>_buf, the
// keyboard, room in <id>_in when keys wait, the signal inbox and a keep-alive
// fetch of <id>_out. Output comes from <id>_buf only, so every client sees
// all of it from its own offset; the fetch's batches are thrown away.
//
// On a terminal the output goes through a screen_mirror. A client that
// attaches replays into the model only the recent part of the transcript
// that decides the screen and its scrollback (the modes come from a fast
// scan of all of it), paints, and follows from the end on. The client that
// starts the session (-c) replays nothing: it passes the first output
// straight through, so that its terminal answers the application's first
// queries. A client that falls far behind (a flood), or whose user
// interrupts the application, skips to the recent output through the model;
// a change of the session's size replays the recent part at the new size,
// which rewraps the lines as a terminal does.

#include "attach.h"
#include "posix/deadline.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>

namespace {

using std::chrono::milliseconds;

// Bytes taken from <id>_buf per turn of the loop: small enough that keys
// and signals wait for at most one block to be shown.
constexpr std::size_t LIVE_BLOCK = 64 * 1024;
constexpr std::size_t REPLAY_BLOCK = 1 << 20;
// This far behind the transcript, a client skips to its tail. Terminals
// draw about a million short lines a second, so this is about a second of
// yes, and more than seq 1 200000 writes in all.
constexpr std::uint64_t FLOOD_BOUND = 2 << 20;
// Skipped per turn of the loop, so that keys (Ctrl-C) still go out at once.
constexpr std::uint64_t SKIP_STEP = 16 << 20;
// Less than this behind: the client has caught up with the flood for now
// (the application may have been interrupted, or be done).
constexpr std::uint64_t FLOOD_ENDED = 16 << 10;
// A skip ends once less than FLOOD_ENDED came in this long: output that
// pauses for a moment (a flood's writer that waits for its terminal) goes on
// being skipped, which keeps the outer terminal idle and the keys quick.
constexpr milliseconds FLOOD_QUIET(20);
// While skipping, the screen is painted this often, to show the flood, and
// once caught up this soon (the prompt after an interrupt).
constexpr milliseconds FLOOD_PAINT_INTERVAL(200);
constexpr milliseconds CAUGHT_UP_PAINT_INTERVAL(5);
// For this long after an interrupt, every caught-up turn with new output
// paints: the prompt that follows it shows at once.
constexpr milliseconds AFTER_INTERRUPT(200);
// After the application's exit the session may still be writing its last
// output; once none has come for this long, all of it is here.
constexpr milliseconds QUIET_AFTER_EXIT(300);
// How often to ask, once the application is gone, whether the session is.
constexpr milliseconds FINISH_CHECK(200);
// After a size line the session's terminal takes the size soon: it is looked
// at this often for this long, as the application may draw nothing.
constexpr milliseconds SIZE_WATCH_STEP(20);
constexpr milliseconds SIZE_WATCH_TIME(2000);
// While the window and the session's terminal differ (another client set
// it), the session's size is looked at this often.
constexpr milliseconds SIZE_DIFFERS_CHECK(500);

// A byte that cancels a control sequence the outer terminal may be in the
// middle of, when output to it was dropped halfway.
constexpr std::string_view CANCEL = "\x18";

// The outer driver's line-feed handling, which the model has to copy.
bool outer_adds_carriage_return(int fd)
{
    termios settings {};
    return ::tcgetattr(fd, &settings) == 0 && (settings.c_oflag & OPOST)
        && (settings.c_oflag & ONLCR);
}

// The screen model ran out of memory inside libvterm, which cannot fail: the
// client ends with one line, the session goes on.
[[noreturn]] void out_of_model_memory()
{
    restore_user_terminal();
    constexpr std::string_view message
        = "\r\nqorvel-attach: out of memory for the model of the session's screen\n";
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    ::_exit(1);
}

class attachment {
public:
    attachment(const qorvel::session_paths& paths, const options& opts, pid_t app_pid);

    attach_outcome run(raw_terminal& terminal);
    // For a run that failed: the outer terminal back in its modes, as far
    // as it still takes bytes.
    void restore_outer() noexcept;

private:
    enum slot { SIGNALS, OUTPUT, KEEP_ALIVE, KEYBOARD, TYPING, ROOM, SLOTS };

    std::uint64_t open_screen();
    std::uint64_t replay_recent(qorvel::terminal_size session);
    std::uint64_t unanswered_from(std::uint64_t start, std::uint64_t end) const;
    void replay_range(std::uint64_t from, std::uint64_t to, bool answering);
    void skip_some();
    void feed_mirror_up_to(std::uint64_t stop);
    void prepare(pollfd (&fds)[SLOTS]);
    int next_timeout_ms() const;
    bool session_is_over() const;
    attach_outcome outcome(attach_outcome::kind how, int sig = 0) const;
    attach_outcome leave(attach_outcome::kind how, int sig = 0);
    void show(std::string_view bytes);
    void pass_on_answers();
    void take_output();
    void follow_session_size();
    void window_changed();
    void take_keep_alive();
    // Returns true when the user pressed the detach key.
    bool take_keys();
    void note_interrupt(std::string_view keys);
    void send_window_size();
    void handle_stop(raw_terminal& terminal, int sig);
    void drop_unshown_output();
    bool output_waits() const { return out_.pending() > LIVE_BLOCK; }
    bool answers_queries() const { return role_ && role_->answers(); }

    const qorvel::session_paths& paths_;
    const options& opts_;
    pid_t app_pid_;
    // Asked before this client's own mark is there.
    const bool others_attached_;
    outer_output out_;
    presence_mark presence_;
    session_transcript transcript_;
    std::optional<reply_role> role_; // read-write clients on a terminal
    answered_mark answered_;
    std::optional<qorvel::buffer_follower> follower_;
    qorvel::output_fetch keep_alive_;
    std::optional<qorvel::input_writer> keys_;
    signal_inbox signals_;
    std::optional<screen_mirror> mirror_; // when standard output is a terminal
    const bool keep_alive_wanted_;
    steady::time_point next_keep_alive_;
    bool keyboard_open_ = true;
    bool more_stored_ = true; // the last read stopped at its limit
    // Far behind, or interrupted while behind: taking output without
    // showing it, until it stops flooding.
    bool skipping_ = false;
    steady::time_point next_flood_paint_;
    steady::time_point last_flood_paint_;
    // While skipping: how much was stored when, over the last FLOOD_QUIET.
    std::deque<std::pair<steady::time_point, std::uint64_t>> flood_stored_;
    bool unpainted_skip_ = false; // skipped output the screen does not show yet
    steady::time_point interrupted_until_;
    steady::time_point size_watch_until_;
    steady::time_point next_size_check_;
    bool at_line_start_ = true;
    steady::time_point last_output_;
    std::string block_;
};

attachment::attachment(const qorvel::session_paths& paths, const options& opts, pid_t app_pid)
    : paths_(paths)
    , opts_(opts)
    , app_pid_(app_pid)
    , others_attached_(client_attached(paths))
    , out_(STDOUT_FILENO)
    , presence_(paths)
    , transcript_(paths)
    , answered_(paths, app_pid)
    , keep_alive_(paths)
    // A session started by -c has no idle limit.
    , keep_alive_wanted_(!opts.create)
    , next_keep_alive_(steady::now())
    , last_output_(steady::now())
{
    if (!opts.read_only)
        keys_.emplace(paths);
    std::uint64_t start = transcript_.kept_from(0);
    if (::isatty(STDOUT_FILENO)) {
        if (!opts.read_only)
            role_.emplace(paths);
        start = open_screen();
    }
    follower_.emplace(paths, start);
}

// Paints the screen as the session shows it and returns where live output
// starts.
std::uint64_t attachment::open_screen()
{
    std::optional<qorvel::terminal_size> window = window_size(STDOUT_FILENO);
    qorvel::terminal_size outer = window.value_or(qorvel::terminal_size {});
    qorvel::terminal_size session = session_terminal_size(app_pid_).value_or(outer);
    set_model_allocation_failure_handler(out_of_model_memory);
    try {
        mirror_.emplace(
            session, outer, opts_.scrollback_lines, outer_adds_carriage_return(STDOUT_FILENO));
        std::uint64_t start = opts_.create ? transcript_.kept_from(0) : replay_recent(session);
        out_.write(mirror_->first_paint());
        pass_on_answers();
        send_window_size();
        size_watch_until_ = steady::now() + SIZE_WATCH_TIME;
        next_size_check_ = steady::now() + SIZE_WATCH_STEP;
        return start;
    } catch (const model_memory_error& error) {
        throw attach_error(error.what());
    }
}

// Replays the part of the transcript that decides the screen, up to its end
// as it is now, which is returned; the queries in it that nobody answered
// are answered by the model.
std::uint64_t attachment::replay_recent(qorvel::terminal_size session)
{
    qorvel::terminal_size model = model_size_for(
        session, window_size(STDOUT_FILENO).value_or(session), opts_.scrollback_lines);
    replay_plan plan = transcript_.plan(transcript_.stored_size(), model, opts_.scrollback_lines);
    std::uint64_t end = transcript_.scanned_end();
    mirror_->restart(session, plan.modes_at_start, plan.pen_at_start);
    std::uint64_t answer_from = role_ ? unanswered_from(plan.start, end) : end;
    replay_range(plan.start, answer_from, false);
    replay_range(answer_from, end, true);
    return end;
}

// Where the queries begin that no terminal answered. Clients keep a mark
// of how far they answered; where no mark can be kept, only a query that
// ends the transcript is taken for one that waits for its answer, and only
// when no other client is there to have answered it.
std::uint64_t attachment::unanswered_from(std::uint64_t start, std::uint64_t end) const
{
    if (std::optional<std::uint64_t> mark = answered_.read())
        return std::clamp(*mark, start, end);
    if (others_attached_)
        return end;
    std::uint64_t from = end - std::min<std::uint64_t>(end - start, 4096);
    std::string tail;
    transcript_.read(from, end, tail);
    terminal_modes scan;
    std::vector<query_span> queries;
    scan.feed(tail, &queries);
    if (queries.empty() || from + queries.back().end != end)
        return end;
    return from + queries.back().begin;
}

void attachment::replay_range(std::uint64_t from, std::uint64_t to, bool answering)
{
    std::string bytes;
    while (from < to) {
        bytes.clear();
        std::uint64_t until = std::min<std::uint64_t>(to, from + REPLAY_BLOCK);
        transcript_.read(from, until, bytes);
        if (bytes.empty())
            break;
        if (answering)
            mirror_->replay_answering(bytes);
        else
            mirror_->replay(bytes);
        from += bytes.size();
    }
}

// Sends the model's answers to the session as keys, and moves the mark.
void attachment::pass_on_answers()
{
    std::string answers = mirror_->take_answers();
    bool passed = mirror_->take_passed_queries();
    if (!answers.empty() && keys_) {
        keys_->queue(answers);
        (void)keys_->flush(); // a session that stopped reading is noticed by its end
    }
    if (role_ && (passed || !answers.empty() || follower_ == std::nullopt))
        answered_.write(follower_ ? follower_->offset() : transcript_.scanned_end());
}

// Reads the transcript up to offset stop (or its end, if that comes first)
// into the mirror as output the outer terminal is not to see.
void attachment::feed_mirror_up_to(std::uint64_t stop)
{
    while (follower_->offset() < stop) {
        block_.clear();
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(REPLAY_BLOCK, stop - follower_->offset()));
        if (follower_->read_available(block_, want) == 0)
            break;
        mirror_->skip(block_);
    }
}

// Skipping: takes what is stored (up to SKIP_STEP) as output the outer
// terminal never sees, paints where the screen stands now and then (soon
// when the client has caught up), and once the output has stopped flooding,
// passes it through again. Meanwhile the outer terminal is idle and keys
// reach it at once.
void attachment::skip_some()
{
    steady::time_point now = steady::now();
    std::uint64_t stored = follower_->stored_size();
    bool caught_up = stored <= follower_->offset() + FLOOD_ENDED;
    if (stored > follower_->offset()) {
        feed_mirror_up_to(std::min(stored, follower_->offset() + SKIP_STEP));
        unpainted_skip_ = true;
        last_output_ = now;
    }
    flood_stored_.emplace_back(now, stored);
    while (flood_stored_.size() > 1 && flood_stored_[1].first <= now - FLOOD_QUIET)
        flood_stored_.pop_front();
    bool quiet = flood_stored_.front().first <= now - FLOOD_QUIET
        && stored - flood_stored_.front().second < FLOOD_ENDED;
    skipping_ = !(quiet && caught_up);
    bool paint = !skipping_ || now >= next_flood_paint_
        || (caught_up && unpainted_skip_
            && (now < interrupted_until_ || now >= last_flood_paint_ + CAUGHT_UP_PAINT_INTERVAL));
    if (paint) {
        out_.write(mirror_->show({}, [] { return false; }));
        next_flood_paint_ = now + FLOOD_PAINT_INTERVAL;
        last_flood_paint_ = now;
        unpainted_skip_ = false;
    }
    if (!skipping_)
        flood_stored_.clear();
    // Caught up: wait for output (or the quiet) rather than spin.
    more_stored_ = !caught_up;
}

void attachment::prepare(pollfd (&fds)[SLOTS])
{
    bool read_keys = keyboard_open_ && (!keys_ || keys_->wants_more());
    fds[SIGNALS] = { signals_.fd(), POLLIN, 0 };
    fds[OUTPUT] = { output_waits() ? -1 : follower_->fd(), POLLIN, 0 };
    fds[KEEP_ALIVE] = { keep_alive_.fd(), POLLIN, 0 };
    fds[KEYBOARD] = { read_keys ? STDIN_FILENO : -1, POLLIN, 0 };
    fds[TYPING] = { keys_ && keys_->has_pending() ? keys_->fd() : -1, POLLOUT, 0 };
    fds[ROOM] = { out_.pending() ? out_.fd() : -1, POLLOUT, 0 };
}

int attachment::next_timeout_ms() const
{
    if (more_stored_ && !output_waits())
        return 0;
    steady::time_point next = steady::time_point::max();
    if (follower_->application_gone()) {
        next = std::max(last_output_, *follower_->application_gone_at()) + QUIET_AFTER_EXIT;
        next = std::min(next, steady::now() + FINISH_CHECK);
    }
    if (keep_alive_wanted_)
        next = std::min(next,
            keep_alive_.active() ? keep_alive_.started_at() + qorvel::FETCH_LIMIT
                                 : next_keep_alive_);
    if (mirror_ && (steady::now() < size_watch_until_ || !mirror_->size_note().empty()))
        next = std::min(next, next_size_check_);
    if (skipping_) // to see the quiet that ends the skip, and paint soon
        next = std::min(next, steady::now() + CAUGHT_UP_PAINT_INTERVAL);
    return next == steady::time_point::max() ? -1 : qorvel::posix::ms_until(next);
}

bool attachment::session_is_over() const
{
    if (more_stored_)
        return false;
    if (follower_->finished())
        return true;
    return follower_->application_gone()
        && steady::now()
        >= std::max(last_output_, *follower_->application_gone_at()) + QUIET_AFTER_EXIT;
}

attach_outcome attachment::outcome(attach_outcome::kind how, int sig) const
{
    return { how, sig, at_line_start_, mirror_ ? mirror_->size_note() : std::string() };
}

attach_outcome attachment::leave(attach_outcome::kind how, int sig)
{
    if (mirror_) {
        drop_unshown_output(); // nobody will see it now
        out_.write(mirror_->restore());
        at_line_start_ = true;
    }
    out_.finish();
    return outcome(how, sig);
}

void attachment::restore_outer() noexcept
{
    if (!mirror_)
        return;
    try {
        drop_unshown_output();
        out_.write(mirror_->restore());
        out_.finish();
    } catch (const std::exception&) {
        // Standard output is gone or broken: nothing can be restored there.
    }
}

// Output the outer terminal has not taken yet will not be shown: the model
// has it, and the next paint shows its result whole.
void attachment::drop_unshown_output()
{
    if (!out_.losing())
        return;
    if (out_.drop_pending())
        out_.write(CANCEL);
    if (mirror_)
        mirror_->outer_lost_output();
}

void attachment::show(std::string_view bytes)
{
    if (bytes.empty())
        return;
    last_output_ = steady::now();
    if (!mirror_) {
        out_.write(bytes);
        at_line_start_ = bytes.back() == '\n';
        return;
    }
    out_.write(mirror_->show(bytes, [this] { return answers_queries(); }));
    pass_on_answers();
}

// The session's terminal has the size it has now: a new size replays the
// recent transcript into a model of that size, and the screen is painted.
void attachment::follow_session_size()
{
    if (!mirror_)
        return;
    next_size_check_ = steady::now()
        + (steady::now() < size_watch_until_ ? SIZE_WATCH_STEP : SIZE_DIFFERS_CHECK);
    std::optional<qorvel::terminal_size> size = session_terminal_size(app_pid_);
    std::optional<qorvel::terminal_size> window = window_size(STDOUT_FILENO);
    if (!size || !window || !mirror_->needs_restart(*size, *window))
        return;
    qorvel::terminal_size model = model_size_for(*size, *window, opts_.scrollback_lines);
    replay_plan plan = transcript_.plan(follower_->offset(), model, opts_.scrollback_lines);
    try {
        mirror_->restart(*size, plan.modes_at_start, plan.pen_at_start, *window);
    } catch (const model_memory_error& error) {
        throw attach_error(error.what());
    }
    replay_range(plan.start, follower_->offset(), false);
    if (mirror_->needs_restart(*size, *window)) // the window changed meanwhile
        return;
    out_.write(mirror_->repaint_after_restart());
}

void attachment::window_changed()
{
    if (mirror_) {
        if (std::optional<qorvel::terminal_size> window = window_size(STDOUT_FILENO)) {
            if (mirror_->needs_restart(mirror_->session_size(), *window))
                follow_session_size();
            else
                out_.write(mirror_->window_resized(*window));
        }
        size_watch_until_ = steady::now() + SIZE_WATCH_TIME;
        next_size_check_ = steady::now() + SIZE_WATCH_STEP;
    }
    send_window_size();
}

void attachment::take_output()
{
    if (output_waits())
        return; // the outer terminal is still drawing: keys go first
    if (mirror_ && skipping_) {
        skip_some();
        return;
    }
    block_.clear();
    std::size_t got = follower_->read_available(block_, LIVE_BLOCK);
    more_stored_ = got == LIVE_BLOCK;
    if (got == 0)
        return;
    show(block_);
    if (!mirror_)
        return;
    // After the output, which a terminal of the session's size shows at once:
    // a size that changed meanwhile is noticed here and the screen painted
    // again at once.
    if (mirror_->session_size()
        != session_terminal_size(app_pid_).value_or(mirror_->session_size()))
        follow_session_size();
    if (more_stored_ && follower_->stored_size() > follower_->offset() + FLOOD_BOUND) {
        drop_unshown_output();
        skipping_ = true;
        next_flood_paint_ = steady::now() + FLOOD_PAINT_INTERVAL;
    }
}

void attachment::take_keep_alive()
{
    std::string thrown_away; // everything shown comes from <id>_buf
    if (keep_alive_.collect(thrown_away) == qorvel::output_fetch::step::more)
        return;
    keep_alive_.stop();
    next_keep_alive_ = steady::now() + qorvel::KEEP_ALIVE_INTERVAL;
}

// An interrupt (or quit, or suspend) typed while output floods: the session's
// terminal throws away the output it holds, and the client, far behind,
// skips what was stored until now instead of showing it line by line. The
// screen then is the model's, exact.
void attachment::note_interrupt(std::string_view keys)
{
    auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    if (!mirror_ || std::none_of(keys.begin(), keys.end(), is_control))
        return; // the signalling keys are control characters
    bool behind = follower_->stored_size() > follower_->offset() + LIVE_BLOCK;
    if (!behind && !skipping_)
        return;
    std::string signalling = session_signal_characters(app_pid_);
    if (signalling.empty() || keys.find_first_of(signalling) == std::string_view::npos)
        return;
    interrupted_until_ = steady::now() + AFTER_INTERRUPT;
    if (!skipping_) {
        skipping_ = true;
        next_flood_paint_ = steady::now() + FLOOD_PAINT_INTERVAL;
        // As the session's terminal drops the output it holds: also what
        // the outer terminal has not read yet.
        out_.discard_unread();
        drop_unshown_output();
    }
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
    if (keys_) {
        std::string_view typed = keys.substr(0, detach_at);
        // The role first: a key can make the application ask at once, and
        // the other clients must already see that this one answers.
        if (role_ && !typed.empty())
            role_->typed();
        keys_->queue(typed);
        (void)keys_->flush(); // a session that stopped reading is noticed by its end
        note_interrupt(typed);
    }
    return detach_at != std::string_view::npos;
}

// Only a size that differs is sent: the session makes its application
// redraw on every size line, and a redraw can wipe what the screen showed
// (a full-screen program's message line) for nothing.
void attachment::send_window_size()
{
    if (opts_.read_only)
        return;
    std::optional<qorvel::terminal_size> window = window_size(STDOUT_FILENO);
    if (!window || session_terminal_size(app_pid_) == window)
        return;
    (void)qorvel::send_size(paths_, { window->columns, window->rows }); // gone: noticed later
}

void attachment::handle_stop(raw_terminal& terminal, int sig)
{
    if (sig == SIGTSTP) {
        if (mirror_) {
            drop_unshown_output();
            out_.write(mirror_->restore());
        }
        out_.finish();
        terminal.suspend();
        (void)::raise(SIGSTOP); // returns once continued
    }
    terminal.resume();
    if (mirror_ && sig == SIGTSTP)
        out_.write(mirror_->repaint());
}

attach_outcome attachment::run(raw_terminal& terminal)
{
    for (;;) {
        if (keep_alive_wanted_ && !keep_alive_.active() && steady::now() >= next_keep_alive_) {
            (void)keep_alive_.start(); // gone: the follower notices the end
            next_keep_alive_ = steady::now() + qorvel::KEEP_ALIVE_INTERVAL;
        }
        pollfd fds[SLOTS];
        prepare(fds);
        int ready = ::poll(fds, SLOTS, next_timeout_ms());
        if (ready == -1 && errno != EINTR)
            throw attach_error(std::string("poll: ") + std::strerror(errno));
        if (ready > 0 && fds[SIGNALS].revents) {
            int sig = signals_.take();
            if (sig == SIGTSTP || sig == SIGCONT)
                handle_stop(terminal, sig);
            else if (sig == SIGWINCH)
                window_changed();
            else if (sig != 0)
                return leave(attach_outcome::signalled, sig);
        }
        if (ready > 0 && fds[KEEP_ALIVE].revents)
            take_keep_alive();
        if (ready > 0 && fds[KEYBOARD].revents && take_keys())
            return leave(attach_outcome::detached);
        if (ready > 0 && fds[TYPING].revents)
            (void)keys_->flush();
        if (ready > 0 && fds[ROOM].revents)
            out_.flush();
        if (keep_alive_.active() && steady::now() >= keep_alive_.started_at() + qorvel::FETCH_LIMIT)
            keep_alive_.stop(); // a session killed outright; the follower tells
        if (mirror_ && steady::now() >= next_size_check_
            && (steady::now() < size_watch_until_ || !mirror_->size_note().empty()))
            follow_session_size();
        take_output();
        if (session_is_over())
            return leave(attach_outcome::ended);
    }
}

} // namespace

attach_outcome attach_to_session(const qorvel::session_paths& paths, const options& opts)
{
    struct stat info { };
    if (::lstat(paths.out.c_str(), &info) == -1 && ::lstat(paths.pid.c_str(), &info) == -1)
        throw attach_error("no session " + printable(opts.id) + " (nothing in "
            + printable(paths.dir) + "); qorvel-attach -l lists the sessions");
    qorvel::check_session_files(paths);
    std::optional<pid_t> app_pid = qorvel::read_session_pid(paths);
    if (!app_pid || !qorvel::session_alive(paths))
        throw attach_error("session " + printable(opts.id) + " is not running");
    raw_terminal terminal(STDIN_FILENO);
    attachment session(paths, opts, *app_pid);
    try {
        return session.run(terminal);
    } catch (...) {
        session.restore_outer();
        throw;
    }
}
