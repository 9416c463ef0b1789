#include "screen.h"

#include <algorithm>

namespace {

// A byte that cancels a control sequence the outer terminal may be in the
// middle of (passed-through output can stop anywhere); ignored otherwise.
constexpr std::string_view CANCEL = "\x18";

// True when bytes end inside a UTF-8 character.
bool ends_mid_character(std::string_view bytes)
{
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

screen_mirror::screen_mirror(qorvel::terminal_size session, qorvel::terminal_size window,
    std::size_t scrollback_lines, bool onlcr)
    : window_(window)
    , scrollback_lines_(scrollback_lines)
    , onlcr_(onlcr)
{
    start_model(session, modes_);
}

void screen_mirror::start_model(qorvel::terminal_size size, const terminal_modes& modes)
{
    model_ = std::make_unique<screen_model>(size, scrollback_lines_, onlcr_);
    model_->feed(modes.as_sequence());
}

void screen_mirror::note_rest(std::string_view bytes)
{
    if (!bytes.empty())
        at_rest_ = modes_.at_rest() && !ends_mid_character(bytes);
}

void screen_mirror::defer(std::string_view bytes)
{
    modes_.feed(bytes);
    note_rest(bytes);
    backlog_ += bytes;
    if (backlog_.size() > 2 * BACKLOG_LIMIT)
        trim_backlog();
}

// Keeps the backlog's tail from just after the line feed that leaves enough
// lines for the screen and the scrollback (and some for a full-screen
// program's last redraw), and at most BACKLOG_LIMIT bytes.
void screen_mirror::trim_backlog()
{
    std::size_t lines_wanted = std::max<std::size_t>(
        static_cast<std::size_t>(model_->size().rows) + scrollback_lines_ + 1, BACKLOG_LINES);
    std::size_t limit_start = backlog_.size() > BACKLOG_LIMIT ? backlog_.size() - BACKLOG_LIMIT : 0;
    // A plain loop: one memrchr() per line would be checked whole by the
    // address sanitizer each time.
    std::size_t start = backlog_.size();
    for (std::size_t lines = 0; start > limit_start; --start)
        if (backlog_[start - 1] == '\n' && ++lines > lines_wanted)
            break;
    if (start == 0)
        return;
    backlog_modes_.feed(std::string_view(backlog_).substr(0, start));
    backlog_.erase(0, start);
    backlog_trimmed_ = true;
}

void screen_mirror::catch_up_model()
{
    trim_backlog();
    if (backlog_trimmed_)
        start_model(model_->size(), backlog_modes_);
    model_->feed(backlog_);
    backlog_.clear();
    backlog_modes_ = modes_;
    backlog_trimmed_ = false;
}

void screen_mirror::replay(std::string_view bytes)
{
    defer(bytes);
}

paint_request screen_mirror::request(bool first) const
{
    return { model_.get(), &modes_, window_, first, outer_alternate_, size_note() };
}

std::string screen_mirror::paint_all(bool first)
{
    catch_up_model();
    std::string out = in_sync_ ? std::string() : std::string(CANCEL);
    out += paint_screen(request(first), &rows_);
    outer_alternate_ = model_->alternate();
    outer_main_stale_ = outer_alternate_;
    in_sync_ = at_rest_ && window_ == model_->size();
    return out;
}

std::string screen_mirror::first_paint()
{
    return paint_all(true);
}

std::string screen_mirror::show(std::string_view bytes)
{
    if (in_sync_) {
        defer(bytes);
        outer_alternate_ = modes_.alternate;
        if (outer_main_stale_ && !outer_alternate_) {
            in_sync_ = false; // the main screen is back, but not in the outer terminal
            return std::string(bytes) + paint_all(false);
        }
        return std::string(bytes);
    }
    defer(bytes);
    catch_up_model();
    if (model_->alternate() != outer_alternate_ || (at_rest_ && window_ == model_->size()))
        return paint_all(false);
    return paint_changes(request(false), rows_);
}

void screen_mirror::skip(std::string_view bytes)
{
    defer(bytes);
    if (in_sync_)
        rows_.clear(); // the outer window shows something else by now
    in_sync_ = false;
}

std::string screen_mirror::session_resized(qorvel::terminal_size size)
{
    if (size == model_->size())
        return {};
    catch_up_model();
    model_->resize(size);
    modes_.note_resize();
    backlog_modes_ = modes_;
    in_sync_ = false;
    return paint_all(false);
}

std::string screen_mirror::window_resized(qorvel::terminal_size size)
{
    if (size == window_)
        return {};
    window_ = size;
    in_sync_ = false;
    return paint_all(false);
}

std::string screen_mirror::size_note() const
{
    if (window_ == model_->size())
        return {};
    return "its terminal is " + qorvel::format_size(model_->size()) + ", this window "
        + qorvel::format_size(window_);
}

std::string screen_mirror::restore()
{
    catch_up_model();
    terminal_modes outer = modes_;
    outer.alternate = outer_alternate_;
    int column = outer_alternate_ ? model_->main_cursor_column() : model_->cursor_column();
    if (!in_sync_ && model_->cursor_row() >= window_.rows)
        column = 0;
    return restore_sequence(outer, column);
}

std::string screen_mirror::repaint()
{
    in_sync_ = false;
    outer_alternate_ = false;
    return paint_all(false);
}
