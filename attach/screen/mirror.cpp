/*
 * Keeps an outer terminal showing a session's terminal, either by handing the output on as it came
 * or by painting from a model. Output goes through defer(), which feeds the modes at once and
 * queues the bytes in a backlog; the model reads that backlog when a paint or restore() needs it.
 * in_sync_ decides the way: paint_all() sets it once the outer terminal matches the session, and
 * show() then passes output through until something clears it.
 */
#include "screen.h"

#include <algorithm>

namespace {

// A byte that cancels a control sequence the outer terminal may be in the
// middle of (passed-through output can stop anywhere); ignored otherwise.
constexpr std::string_view CANCEL = "\x18";

constexpr std::uint64_t NOWHERE = ~std::uint64_t(0);

// True when bytes end inside a UTF-8 character.
bool ends_mid_character(std::string_view bytes)
{
    // Three bytes back is enough: an unfinished character has at most three of its four bytes. For
    // e2 82, the second step finds the lead e2, whose length 3 exceeds the 2 bytes present.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xc0) == 0x80)
            continue; // a continuation byte: look further back for the lead
        std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        return length > back;
    }
    return false;
}

} // namespace

qorvel::terminal_size model_size_for(
    qorvel::terminal_size session, qorvel::terminal_size window, std::size_t scrollback_lines)
{
    if (screen_model::memory_needed(session, scrollback_lines) <= MODEL_BYTES_MAX)
        return session;
    // Only what the window shows of the session's screen is kept.
    return { std::min(session.columns, window.columns), std::min(session.rows, window.rows) };
}

screen_mirror::screen_mirror(qorvel::terminal_size session, qorvel::terminal_size window,
    std::size_t scrollback_lines, bool onlcr)
    : session_(session)
    , window_(window)
    , scrollback_lines_(scrollback_lines)
    , onlcr_(onlcr)
{
    start_model(modes_, {});
}

void screen_mirror::start_model(const terminal_modes& modes, std::string_view pen)
{
    model_ = std::make_unique<screen_model>(
        model_size_for(session_, window_, scrollback_lines_), scrollback_lines_, onlcr_);
    // The modes come before the pen and the backlog, so that the bytes fed next are read as they
    // were at that point of the transcript.
    model_->feed(modes.as_sequence());
    model_->feed(pen);
}

// Starts over for a transcript that is replayed afresh. What is known of the outer terminal
// (outer_alternate_ and whether its main screen was painted) stays, as the restart writes nothing
// to it.
void screen_mirror::restart(qorvel::terminal_size session, const terminal_modes& at_start,
    std::string_view pen, std::optional<qorvel::terminal_size> window)
{
    session_ = session;
    window_ = window.value_or(window_);
    modes_ = at_start;
    backlog_modes_ = at_start;
    backlog_.clear();
    backlog_trimmed_ = false;
    answer_from_ = NOWHERE;
    held_out_.clear();
    at_rest_ = at_start.at_rest();
    in_sync_ = false;
    rows_.clear();
    start_model(at_start, pen);
}

void screen_mirror::note_rest(std::string_view bytes)
{
    // An empty chunk leaves at_rest_ alone: it would otherwise look like an end between
    // characters, even after half of one.
    if (!bytes.empty())
        at_rest_ = modes_.at_rest() && !ends_mid_character(bytes);
}

void screen_mirror::defer(std::string_view bytes, std::vector<query_span>* queries)
{
    modes_.feed(bytes, queries);
    note_rest(bytes);
    backlog_ += bytes;
    // Trimming at twice the limit leaves at most the limit, so at least BACKLOG_LIMIT new bytes
    // come between two trims made here, not a scan and a move for each chunk.
    if (backlog_.size() > 2 * BACKLOG_LIMIT)
        trim_backlog();
}

std::uint64_t screen_mirror::backlog_start() const
{
    // Holds only when the modes have been fed what the backlog has: at position 5000 with 1200
    // bytes queued, the backlog starts at 3800.
    return modes_.position() - backlog_.size();
}

// Keeps the backlog's tail from just after the line feed that leaves enough
// lines for the screen and the scrollback (on the alternate screen: before
// it was entered), and at most BACKLOG_LIMIT bytes.
void screen_mirror::trim_backlog()
{
    std::size_t lines_wanted
        = static_cast<std::size_t>(model_->size().rows) + scrollback_lines_ + 1;
    std::size_t end = backlog_.size();
    if (modes_.alternate && modes_.alternate_entered_at >= backlog_start())
        end = static_cast<std::size_t>(modes_.alternate_entered_at - backlog_start());
    std::size_t limit_start = backlog_.size() > BACKLOG_LIMIT ? backlog_.size() - BACKLOG_LIMIT : 0;
    // The later start wins, so the byte limit holds even when it leaves fewer lines than wanted.
    std::size_t start = std::max(
        line_window_start(std::string_view(backlog_).substr(0, end), lines_wanted), limit_start);
    if (start == 0)
        return;
    // A view into backlog_: the modes and the pen at the new start must be taken from it before
    // the erase below.
    std::string_view dropped = std::string_view(backlog_).substr(0, start);
    backlog_modes_.feed(dropped);
    trimmed_pen_ = pen_prime(trimmed_pen_
        + std::string(
            dropped.substr(dropped.size() > PEN_LOOKBACK ? dropped.size() - PEN_LOOKBACK : 0)));
    backlog_.erase(0, start);
    backlog_trimmed_ = true;
}

void screen_mirror::catch_up_model()
{
    trim_backlog();
    // The model has not seen the dropped bytes, so it cannot continue from where it was; a new one
    // starts with the modes and pen of the cut.
    if (backlog_trimmed_)
        start_model(backlog_modes_, trimmed_pen_);
    std::uint64_t start = backlog_start();
    std::string_view bytes = backlog_;
    if (answer_from_ != NOWHERE && answer_from_ >= start) {
        // With the backlog starting at 3800 and answers wanted from 4000, the first 200 bytes are
        // fed silently and the model answers the queries in the rest.
        std::size_t split = static_cast<std::size_t>(answer_from_ - start);
        model_->feed(bytes.substr(0, split));
        model_->set_answering(true);
        model_->feed(bytes.substr(split));
        model_->set_answering(false);
        answers_ += model_->take_answers();
    } else {
        model_->feed(bytes);
    }
    answer_from_ = NOWHERE;
    backlog_.clear();
    // With the backlog empty, its start is the present position, and so are its modes.
    backlog_modes_ = modes_;
    trimmed_pen_.clear();
    backlog_trimmed_ = false;
}

void screen_mirror::replay(std::string_view bytes)
{
    defer(bytes);
}

void screen_mirror::replay_answering(std::string_view bytes)
{
    // Taken before defer() moves the position on; a second call keeps the earlier mark.
    if (answer_from_ == NOWHERE)
        answer_from_ = modes_.position();
    defer(bytes);
}

std::string screen_mirror::take_answers()
{
    return std::exchange(answers_, std::string());
}

bool screen_mirror::take_passed_queries()
{
    return std::exchange(passed_queries_, false);
}

paint_request screen_mirror::request(bool first) const
{
    return { model_.get(), &modes_, window_, first, outer_alternate_, size_note() };
}

bool screen_mirror::model_is_the_window() const
{
    // The model's size is checked too, because window_resized() changes window_ without itself
    // resizing a model that was clipped to the old window.
    return window_ == session_ && model_->size() == session_;
}

std::string screen_mirror::paint_all(bool first)
{
    catch_up_model();
    std::string out = in_sync_ ? std::string() : std::string(CANCEL);
    out += paint_screen(request(first), &rows_);
    // Set after the paint, which needs to know the screen the outer terminal was on before it.
    outer_alternate_ = model_->alternate();
    if (!outer_alternate_) {
        main_unpainted_ = main_outdated_ = false;
    } else {
        // A paint of the alternate screen leaves the main one behind: show() makes up for it when
        // the program leaves the alternate screen, with the scrollback if this was the first
        // paint.
        main_unpainted_ = main_unpainted_ || first;
        main_outdated_ = true;
    }
    held_out_.clear();
    // Not in sync in the middle of a sequence or character: its remaining bytes would reach an
    // outer terminal that never got its beginning.
    in_sync_ = at_rest_ && model_is_the_window();
    return out;
}

std::string screen_mirror::first_paint()
{
    return paint_all(true);
}

// Output for an outer terminal in sync: as it came, but without the queries
// when another client answers them. A sequence cut by the end of the bytes
// waits for its rest then, as it may be a query.
std::string screen_mirror::pass_through(std::string_view bytes, std::uint64_t base,
    const std::vector<query_span>& queries, bool replier)
{
    if (replier) {
        std::string out = std::exchange(held_out_, std::string());
        out += bytes;
        passed_queries_ = passed_queries_ || !queries.empty();
        return out;
    }
    std::string all = std::exchange(held_out_, std::string());
    // The held bytes come just before base in the transcript, so offsets into all count from
    // there.
    std::uint64_t all_base = base - all.size();
    all += bytes;
    std::string out;
    std::uint64_t at = all_base;
    for (const query_span& query : queries) {
        if (query.begin < at)
            continue; // begun in output already shown
        out.append(all, static_cast<std::size_t>(at - all_base),
            static_cast<std::size_t>(query.begin - at));
        at = query.end;
    }
    std::uint64_t end = all_base + all.size();
    std::uint64_t keep_from = end;
    // Held back only if none of it was shown. For "x", ESC, "[", the "x" goes out and the two
    // other bytes wait; a sequence begun before at is continued instead.
    if (!modes_.at_rest() && modes_.unfinished_since() >= at)
        keep_from = modes_.unfinished_since();
    out.append(
        all, static_cast<std::size_t>(at - all_base), static_cast<std::size_t>(keep_from - at));
    held_out_ = all.substr(static_cast<std::size_t>(keep_from - all_base));
    return out;
}

std::string screen_mirror::show(std::string_view bytes, const std::function<bool()>& answering_if)
{
    auto answering = [&] { return !answering_if || answering_if(); };
    std::vector<query_span> queries;
    // Read before defer() advances it: pass_through() needs the offset of the first new byte.
    std::uint64_t base = modes_.position();
    if (in_sync_) {
        defer(bytes, &queries);
        // answering_if is asked only when it matters: with no query, nothing held and no open
        // sequence, both ways give the same bytes.
        bool replier = (queries.empty() && held_out_.empty() && modes_.at_rest()) || answering();
        std::string out = pass_through(bytes, base, queries, replier);
        bool left_alternate = outer_alternate_ && !modes_.alternate;
        outer_alternate_ = modes_.alternate;
        if (left_alternate && (main_unpainted_ || main_outdated_)) {
            // The main screen is back, but the outer terminal's is not the
            // session's: painted, and if it never was, with the lines above
            // it going to the scrollback.
            in_sync_ = false;
            return out + paint_all(main_unpainted_);
        }
        return out;
    }
    defer(bytes, &queries);
    if (!queries.empty() && answer_from_ == NOWHERE && answering())
        answer_from_ = queries.front().begin; // nothing shows them: the model answers
    catch_up_model();
    // A full paint when the screens switched, and also as soon as it can bring the outer terminal
    // in sync; otherwise the changed rows do.
    if (model_->alternate() != outer_alternate_ || (at_rest_ && model_is_the_window()))
        return paint_all(main_unpainted_ && !model_->alternate());
    return paint_changes(request(false), rows_);
}

void screen_mirror::outer_lost_output()
{
    rows_.clear();
    in_sync_ = false;
}

void screen_mirror::skip(std::string_view bytes)
{
    defer(bytes);
    // Rows passed through were not recorded in rows_. While painting, rows_ still tells what the
    // window shows and is kept.
    if (in_sync_)
        rows_.clear(); // the outer window shows something else by now
    in_sync_ = false;
}

bool screen_mirror::needs_restart(qorvel::terminal_size session, qorvel::terminal_size window) const
{
    // A window change alone matters just when the model is clipped: 10000x10000 seen through
    // 100x30 needs a new model for 120x40.
    return session != session_
        || model_size_for(session, window, scrollback_lines_) != model_->size();
}

std::string screen_mirror::window_resized(qorvel::terminal_size size)
{
    if (size == window_)
        return {};
    window_ = size;
    in_sync_ = false;
    return paint_all(false);
}

std::string screen_mirror::repaint_after_restart()
{
    return paint_all(false);
}

std::string screen_mirror::size_note() const
{
    if (window_ == session_)
        return {};
    return "its terminal is " + qorvel::format_size(session_) + ", this window "
        + qorvel::format_size(window_);
}

std::string screen_mirror::restore()
{
    catch_up_model();
    terminal_modes outer = modes_;
    // The session may have switched screens in output that was not shown; what must be undone is
    // the screen the outer terminal is really on.
    outer.alternate = outer_alternate_;
    int column = outer_alternate_ ? model_->main_cursor_column() : model_->cursor_column();
    if (!in_sync_ && model_->cursor_row() >= window_.rows)
        column = 0;
    return restore_sequence(outer, column, window_.columns);
}

std::string screen_mirror::repaint()
{
    in_sync_ = false;
    // The caller must have the outer terminal on its main screen: the paint then enters the
    // alternate one if the model is on it.
    outer_alternate_ = false;
    return paint_all(false);
}
