// A scanner for the control sequences whose effect libvterm does not report,
// and for the queries that ask the terminal for an answer. It only has to find
// sequence boundaries and a handful of finals, so it skips plain text with
// memchr, reads a whole control sequence at once when it lies in one block,
// and stays far faster than the model.
//
// Every ESC starts a sequence afresh, whatever came before it (it ends a
// string and cancels an unfinished sequence), so each sequence's effect
// depends only on its own bytes: a scan may start at any ESC.

#include "bytes.h"
#include "screen.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

namespace {

using namespace screen_bytes;

// Longer parameter strings are junk; they are cut, the sequence still ends.
constexpr std::size_t PARAMS_MAX = 64;
// What of a string (OSC, DCS) is kept: enough to tell its kind.
constexpr std::size_t STRING_HEAD_MAX = 64;
// Pushed keyboard modes kept; deeper pushes drop the oldest.
constexpr std::size_t KEYBOARD_STACK_MAX = 8;
// Other private modes followed at once; more are not followed.
constexpr std::size_t OTHER_MODES_MAX = 32;

// A mode that one of several numbers sets: set by its own, cleared only by
// its own.
void latch(int& slot, int mode, bool on)
{
    if (on)
        slot = mode;
    else if (slot == mode)
        slot = 0;
}

// Calls f with each number of "1;24" (a missing one as 0), sub-parameters
// after ':' left out.
template <typename F> void for_each_number(std::string_view text, F f)
{
    for (;;) {
        std::size_t semi = text.find(';');
        std::string_view part = text.substr(0, semi);
        part = part.substr(0, part.find(':'));
        int value = 0;
        (void)std::from_chars(part.data(), part.data() + part.size(), value); // junk reads as 0
        f(value);
        if (semi == std::string_view::npos)
            return;
        text.remove_prefix(semi + 1);
    }
}

int nth_number(std::string_view text, int index, int missing)
{
    int found = missing;
    int at = 0;
    for_each_number(text, [&](int n) {
        if (at++ == index)
            found = n;
    });
    return found;
}

int first_number(std::string_view text)
{
    return nth_number(text, 0, 0);
}

// The first ESC in [at, end), or end. Escapes come every few bytes in
// coloured text, where a call of memchr costs more than looking at a few
// words here; long runs of text go to memchr.
const char* find_escape(const char* at, const char* end)
{
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101;
        constexpr std::uint64_t highs = 0x8080808080808080;
        for (int words = 0; words < 4 && end - at >= 8; ++words, at += 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            std::uint64_t x = word ^ (ones * ESC);
            if (std::uint64_t found = (x - ones) & ~x & highs)
                return at + (std::countr_zero(found) >> 3);
        }
    }
    const void* found = std::memchr(at, ESC, static_cast<std::size_t>(end - at));
    return found ? static_cast<const char*>(found) : end;
}

bool is_prefix(char c)
{
    return c == '<' || c == '=' || c == '>' || c == '?';
}

// Private modes the painter and the restore handle by name, or must never
// send again (?3 resizes and clears an xterm window; ?1048 is an action).
bool has_own_handling(int mode)
{
    switch (mode) {
    case 1:
    case 3:
    case 6:
    case 7:
    case 9:
    case 25:
    case 47:
    case 1000:
    case 1002:
    case 1003:
    case 1004:
    case 1005:
    case 1006:
    case 1015:
    case 1047:
    case 1048:
    case 1049:
    case 2004:
    case 2026:
        return true;
    default:
        return false;
    }
}

} // namespace

void terminal_modes::reset()
{
    terminal_modes fresh;
    fresh.position_ = position_;
    fresh.alternate_entered_at = alternate_entered_at;
    fresh.segment_start_ = segment_start_;
    fresh.queries_ = queries_;
    *this = std::move(fresh);
}

void terminal_modes::soft_reset()
{
    application_cursor = false;
    origin = false;
    autowrap = true;
    cursor_visible = true;
    insert = false;
    application_keypad = false;
    region_top = region_bottom = 0;
    g0.assign(1, 'B');
    g1.assign(1, 'B');
    shift_out = false;
}

void terminal_modes::note_resize()
{
    region_top = region_bottom = 0;
}

void terminal_modes::set_other_private_mode(int mode, bool on)
{
    auto found = std::find_if(other_private_modes.begin(), other_private_modes.end(),
        [mode](const std::pair<int, bool>& entry) { return entry.first == mode; });
    if (found != other_private_modes.end())
        found->second = on;
    else if (other_private_modes.size() < OTHER_MODES_MAX)
        other_private_modes.emplace_back(mode, on);
}

void terminal_modes::set_private_mode(int mode, bool on)
{
    switch (mode) {
    case 1:
        application_cursor = on;
        break;
    case 6:
        origin = on;
        break;
    case 7:
        autowrap = on;
        break;
    case 25:
        cursor_visible = on;
        break;
    case 47:
    case 1047:
    case 1049:
        if (on && !alternate)
            alternate_entered_at = segment_start_;
        alternate = on;
        break;
    case 9:
    case 1000:
    case 1002:
    case 1003:
        latch(mouse_tracking, mode, on);
        break;
    case 1005:
    case 1006:
    case 1015:
        latch(mouse_encoding, mode, on);
        break;
    case 1004:
        focus_events = on;
        break;
    case 2004:
        bracketed_paste = on;
        break;
    default:
        if (!has_own_handling(mode))
            set_other_private_mode(mode, on);
        break;
    }
}

void terminal_modes::note_query()
{
    if (queries_)
        queries_->push_back({ segment_start_, segment_end_ });
}

void terminal_modes::keyboard_flags(char prefix, std::string_view params)
{
    if (prefix == '>') {
        if (keyboard_stack.size() == KEYBOARD_STACK_MAX)
            keyboard_stack.erase(keyboard_stack.begin());
        keyboard_stack.push_back(first_number(params));
    } else if (prefix == '<') {
        int pops = std::max(first_number(params), 1);
        keyboard_stack.resize(keyboard_stack.size()
            - std::min<std::size_t>(keyboard_stack.size(), static_cast<std::size_t>(pops)));
    } else if (prefix == '=') {
        int flags = first_number(params);
        int how = nth_number(params, 1, 1);
        int& top = keyboard_stack.empty() ? keyboard_base : keyboard_stack.back();
        top = how == 2 ? (top | flags) : how == 3 ? (top & ~flags) : flags;
    }
}

void terminal_modes::finish_private_csi(
    char prefix, std::string_view params, std::string_view intermediates, char final_byte)
{
    if (prefix == '?') {
        if (intermediates.empty() && (final_byte == 'h' || final_byte == 'l'))
            for_each_number(params, [&](int mode) { set_private_mode(mode, final_byte == 'h'); });
        else if ((intermediates.empty() && std::strchr("nuSm", final_byte))
            || (intermediates == "$" && final_byte == 'p'))
            note_query(); // DSR, keyboard flags, graphics, key modifiers, DECRQM
        return;
    }
    if (!intermediates.empty())
        return;
    if (final_byte == 'u') {
        keyboard_flags(prefix, params);
    } else if (prefix == '>' && final_byte == 'm' && first_number(params) == 4) {
        modify_other_keys = nth_number(params, 1, 0);
    } else if (prefix == '>' && final_byte == 'n' && first_number(params) == 4) {
        modify_other_keys = 0;
    } else if ((prefix == '>' || prefix == '=') && final_byte == 'c') {
        note_query(); // secondary and tertiary device attributes
    } else if (prefix == '>' && final_byte == 'q') {
        note_query(); // the terminal's name and version
    }
}

void terminal_modes::finish_csi(
    std::string_view params, std::string_view intermediates, char final_byte)
{
    if (!params.empty() && is_prefix(params[0])) {
        finish_private_csi(params[0], params.substr(1), intermediates, final_byte);
        return;
    }
    if (intermediates == "!" && final_byte == 'p') {
        soft_reset();
    } else if (intermediates == " " && final_byte == 'q') {
        cursor_shape = first_number(params);
    } else if (intermediates == "$" && final_byte == 'p') {
        note_query(); // DECRQM
    } else if (!intermediates.empty()) {
        return;
    } else if (final_byte == 'h' || final_byte == 'l') {
        bool set = final_byte == 'h';
        for_each_number(params, [&](int mode) {
            if (mode == 2)
                keyboard_locked = set;
            else if (mode == 4)
                insert = set;
            else if (mode == 12)
                local_echo = !set;
            else if (mode == 20)
                newline = set;
        });
    } else if (final_byte == 'r') {
        region_top = nth_number(params, 0, 0);
        region_bottom = nth_number(params, 1, 0);
    } else if (final_byte == 'g') {
        tabs_changed = true;
    } else if (final_byte == 'c' || final_byte == 'n' || final_byte == 'x') {
        if (final_byte != 'c' || first_number(params) == 0)
            note_query(); // device attributes, status and cursor reports, parameters
    } else if (final_byte == 't') {
        int op = first_number(params);
        if (op >= 11 && op <= 21 && op != 12 && op != 17)
            note_query(); // window state, position, size and title reports
    }
}

void terminal_modes::finish_escape(std::string_view intermediates, char final_byte)
{
    if (intermediates.size() != 1)
        return;
    if (intermediates[0] == '(')
        g0 = designate(g0, final_byte);
    else if (intermediates[0] == ')')
        g1 = designate(g1, final_byte);
}

// The last two designations of a set: a terminal that does not know the
// last one keeps the one before, and the painter repeats both.
std::string terminal_modes::designate(const std::string& chain, char final_byte)
{
    if (final_byte == 'B')
        return "B";
    return std::string(1, chain.back()) + final_byte;
}

void terminal_modes::finish_string()
{
    std::string_view head = string_head_;
    if (string_kind_ == 'P') {
        if (head.substr(0, 2) == "$q" || head.substr(0, 2) == "+q")
            note_query(); // a setting's value, a terminfo capability
        return;
    }
    if (string_kind_ != ']')
        return;
    std::size_t semi = head.find(';');
    int number = first_number(head.substr(0, semi));
    if (semi != std::string_view::npos && string_head_.size() < STRING_HEAD_MAX) {
        std::string_view rest = head.substr(semi + 1);
        for (;;) {
            std::size_t next = rest.find(';');
            if (rest.substr(0, next) == "?") {
                note_query(); // a colour, the clipboard
                return;
            }
            if (next == std::string_view::npos)
                break;
            rest.remove_prefix(next + 1);
        }
    }
    if (number == 4)
        palette_changed = true;
    else if (number == 104)
        palette_changed = false;
    else if (number >= 10 && number <= 12)
        dynamic_colours[number - 10] = string_head_.size() < STRING_HEAD_MAX ? string_head_ : "";
    else if (number >= 110 && number <= 112)
        dynamic_colours[number - 110].clear();
}

void terminal_modes::take_escape(char c)
{
    state_ = parse::ground;
    if (c == '[') {
        params_.clear();
        intermediates_.clear();
        state_ = parse::csi;
    } else if (c == ']' || c == 'P' || c == '^' || c == '_' || c == 'X') {
        string_kind_ = c;
        string_head_.clear();
        state_ = parse::string;
    } else if (c >= 0x20 && c <= 0x2f) {
        intermediates_.assign(1, c);
        state_ = parse::escape_intermediate;
    } else if (c == '=') {
        application_keypad = true;
    } else if (c == '>') {
        application_keypad = false;
    } else if (c == 'c') {
        reset();
    } else if (c == 'H') {
        tabs_changed = true;
    } else if (c == ESC) {
        state_ = parse::escape;
    }
}

// One byte through the state machine, for sequences cut by the end of a
// block and for control characters inside them. at is the byte's position.
void terminal_modes::step(char c, std::uint64_t at)
{
    if (c == ESC && state_ != parse::string) {
        segment_start_ = at;
        state_ = parse::escape;
        return;
    }
    if (c == CAN || c == SUB) {
        state_ = parse::ground;
        return;
    }
    if ((c == SO || c == SI) && state_ != parse::string && state_ != parse::string_escape) {
        shift_out = c == SO;
        return;
    }
    switch (state_) {
    case parse::ground:
        break;
    case parse::escape:
        take_escape(c);
        break;
    case parse::escape_intermediate:
        if (c >= 0x20 && c <= 0x2f) {
            if (intermediates_.size() < 4)
                intermediates_ += c;
        } else if (c >= 0x30 && c <= 0x7e) {
            state_ = parse::ground;
            finish_escape(intermediates_, c);
        }
        break; // other controls act on their own
    case parse::csi:
        if (c >= 0x40 && c <= 0x7e) {
            state_ = parse::ground;
            segment_end_ = at + 1;
            finish_csi(params_, intermediates_, c);
        } else if (c >= 0x30 && c <= 0x3f && intermediates_.empty()) {
            if (params_.size() < PARAMS_MAX)
                params_ += c;
        } else if (c >= 0x20 && c <= 0x2f) {
            if (intermediates_.size() < 4)
                intermediates_ += c;
        }
        break; // controls inside a CSI act on their own and are no part of it
    case parse::string:
        if (c == BEL) {
            state_ = parse::ground;
            segment_end_ = at + 1;
            finish_string();
        } else if (c == ESC) {
            state_ = parse::string_escape;
        } else if (string_head_.size() < STRING_HEAD_MAX) {
            string_head_ += c;
        }
        break;
    case parse::string_escape:
        if (c == '\\') {
            state_ = parse::ground;
            segment_end_ = at + 1;
            finish_string();
        } else {
            segment_start_ = at - 1;
            take_escape(c);
        }
        break;
    }
}

// A CSI that lies whole in [at, end) with no control character inside: read
// at once. Returns where it ends, or nullptr to leave it to step().
const char* terminal_modes::whole_csi(const char* at, const char* end, const char* base)
{
    const char* p = at;
    while (p < end && *p >= 0x30 && *p <= 0x3f)
        ++p;
    const char* params_end = p;
    while (p < end && *p >= 0x20 && *p <= 0x2f)
        ++p;
    if (p == end || *p < 0x40 || *p > 0x7e)
        return nullptr;
    char final_byte = *p;
    // SGR, by far the most common: nothing to follow.
    if (final_byte == 'm' && (params_end == at || !is_prefix(*at)))
        return p + 1;
    segment_end_ = position_ + static_cast<std::uint64_t>(p + 1 - base);
    std::string_view params(at, std::min<std::size_t>(params_end - at, PARAMS_MAX));
    std::string_view intermediates(params_end, std::min<std::size_t>(p - params_end, 4));
    finish_csi(params, intermediates, final_byte);
    return p + 1;
}

void terminal_modes::feed(std::string_view bytes, std::vector<query_span>* queries)
{
    queries_ = queries;
    const char* base = bytes.data();
    const char* at = base;
    const char* end = base + bytes.size();
    auto position_of
        = [&](const char* p) { return position_ + static_cast<std::uint64_t>(p - base); };
    // Shifts are rare: found once per block and only looked at again when passed.
    const char* next_shift = nullptr;
    while (at < end) {
        if (state_ != parse::ground) {
            step(*at, position_of(at));
            ++at;
            continue;
        }
        if (!next_shift || next_shift < at)
            next_shift = find_shift(at, end);
        const char* esc = find_escape(at, end);
        if (next_shift < esc) {
            shift_out = *next_shift == SO;
            at = next_shift + 1;
            continue;
        }
        if (esc == end)
            break;
        segment_start_ = position_of(esc);
        if (esc + 1 < end && esc[1] == '[') {
            if (const char* after = whole_csi(esc + 2, end, base)) {
                at = after;
                continue;
            }
        }
        state_ = parse::escape;
        at = esc + 1;
    }
    position_ += bytes.size();
    queries_ = nullptr;
}

std::string terminal_modes::charset_sequence() const
{
    std::string seq;
    for (char final_byte : g0)
        seq += std::string("\x1b(") + final_byte;
    if (g1 != "B")
        for (char final_byte : g1)
            seq += std::string("\x1b)") + final_byte;
    if (shift_out)
        seq += SO;
    return seq;
}

std::string terminal_modes::as_sequence() const
{
    std::string seq;
    if (alternate)
        seq += decset(1049, true);
    if (region_top || region_bottom)
        seq += "\x1b[" + std::to_string(region_top) + ";" + std::to_string(region_bottom) + "r";
    if (origin)
        seq += decset(6, true);
    if (!autowrap)
        seq += decset(7, false);
    if (insert)
        seq += "\x1b[4h";
    if (newline)
        seq += "\x1b[20h";
    if (!cursor_visible)
        seq += decset(25, false);
    if (g0 != "B" || g1 != "B" || shift_out)
        seq += charset_sequence();
    return seq;
}

std::string terminal_modes::decset(int mode, bool on)
{
    return "\x1b[?" + std::to_string(mode) + (on ? "h" : "l");
}

std::string terminal_modes::input_modes_sequence() const
{
    std::string seq;
    if (application_cursor)
        seq += decset(1, true);
    seq += application_keypad ? "\x1b=" : "\x1b>";
    if (mouse_tracking)
        seq += decset(mouse_tracking, true);
    if (mouse_encoding)
        seq += decset(mouse_encoding, true);
    if (focus_events)
        seq += decset(1004, true);
    if (bracketed_paste)
        seq += decset(2004, true);
    if (modify_other_keys)
        seq += "\x1b[>4;" + std::to_string(modify_other_keys) + "m";
    if (keyboard_base)
        seq += "\x1b[=" + std::to_string(keyboard_base) + ";1u";
    for (int flags : keyboard_stack)
        seq += "\x1b[>" + std::to_string(flags) + "u";
    return seq;
}

std::string terminal_modes::display_modes_sequence() const
{
    std::string seq;
    for (const auto& [mode, on] : other_private_modes)
        if (on != private_mode_default(mode))
            seq += decset(mode, on);
    if (cursor_shape > 0)
        seq += "\x1b[" + std::to_string(cursor_shape) + " q";
    for (const std::string& colour : dynamic_colours)
        if (!colour.empty())
            seq += "\x1b]" + colour + "\x07";
    if (keyboard_locked)
        seq += "\x1b[2h";
    if (local_echo)
        seq += "\x1b[12l";
    return seq;
}

bool terminal_modes::private_mode_default(int mode)
{
    return mode == 8; // autorepeat; the rest are off in a fresh terminal
}
