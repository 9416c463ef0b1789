// A scanner for the few control sequences whose effect libvterm does not
// report. It only has to find sequence boundaries and a handful of finals, so
// it skips plain text with memchr and stays far faster than the model.

#include "screen.h"

#include <charconv>
#include <cstring>

namespace {

constexpr char ESC = 0x1b;
constexpr char BEL = 0x07;

// A mode that one of several numbers sets: set by its own, cleared only by
// its own.
void latch(int& slot, int mode, bool on)
{
    if (on)
        slot = mode;
    else if (slot == mode)
        slot = 0;
}
constexpr char CAN = 0x18;
constexpr char SUB = 0x1a;
// Longer parameter strings are junk; they are cut, the sequence still ends.
constexpr std::size_t PARAMS_MAX = 64;

// The numbers of "1;24" (missing ones as 0).
std::vector<int> numbers_of(std::string_view text)
{
    std::vector<int> numbers;
    for (;;) {
        std::size_t semi = text.find(';');
        std::string_view part = text.substr(0, semi);
        int value = 0;
        (void)std::from_chars(part.data(), part.data() + part.size(), value); // junk reads as 0
        numbers.push_back(value);
        if (semi == std::string_view::npos)
            return numbers;
        text.remove_prefix(semi + 1);
    }
}

std::string decset(int mode, bool on)
{
    return "\x1b[?" + std::to_string(mode) + (on ? "h" : "l");
}

} // namespace

void terminal_modes::reset()
{
    *this = terminal_modes {};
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
}

void terminal_modes::note_resize()
{
    region_top = region_bottom = 0;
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
        break;
    }
}

void terminal_modes::finish_csi(char final_byte)
{
    std::string_view params = params_;
    bool set = final_byte == 'h';
    if (!params.empty() && params[0] == '?') {
        if (final_byte == 'h' || final_byte == 'l')
            for (int mode : numbers_of(params.substr(1)))
                set_private_mode(mode, set);
        return;
    }
    if (params == "!" && final_byte == 'p') {
        soft_reset();
        return;
    }
    if (params.find_first_not_of("0123456789;") != std::string_view::npos)
        return; // another marker or intermediate: nothing followed here
    if (final_byte == 'h' || final_byte == 'l') {
        for (int mode : numbers_of(params)) {
            if (mode == 4)
                insert = set;
            else if (mode == 20)
                newline = set;
        }
    } else if (final_byte == 'r') {
        std::vector<int> edges = numbers_of(params);
        region_top = edges[0];
        region_bottom = edges.size() > 1 ? edges[1] : 0;
    }
}

void terminal_modes::take_escape(char c)
{
    state_ = parse::ground;
    if (c == '[') {
        params_.clear();
        state_ = parse::csi;
    } else if (c == ']' || c == 'P' || c == '^' || c == '_' || c == 'X') {
        state_ = parse::string;
    } else if (c >= 0x20 && c <= 0x2f) {
        state_ = parse::escape_intermediate;
    } else if (c == '=') {
        application_keypad = true;
    } else if (c == '>') {
        application_keypad = false;
    } else if (c == 'c') {
        reset();
    } else if (c == ESC) {
        state_ = parse::escape;
    }
}

void terminal_modes::feed(std::string_view bytes)
{
    const char* at = bytes.data();
    const char* end = at + bytes.size();
    while (at < end) {
        if (state_ == parse::ground) {
            const void* esc = std::memchr(at, ESC, static_cast<std::size_t>(end - at));
            if (!esc)
                return;
            at = static_cast<const char*>(esc) + 1;
            state_ = parse::escape;
            continue;
        }
        char c = *at++;
        if (c == CAN || c == SUB) {
            state_ = parse::ground;
            continue;
        }
        switch (state_) {
        case parse::ground:
            break; // handled above
        case parse::escape:
            take_escape(c);
            break;
        case parse::escape_intermediate:
            if (c == ESC)
                state_ = parse::escape;
            else if (c < 0x20 || c > 0x2f)
                state_ = parse::ground;
            break;
        case parse::csi:
            if (c == ESC) {
                state_ = parse::escape;
            } else if (c >= 0x40 && c <= 0x7e) {
                state_ = parse::ground;
                finish_csi(c);
            } else if (c >= 0x20 && params_.size() < PARAMS_MAX) {
                params_ += c; // controls inside a CSI act on their own and are no part of it
            }
            break;
        case parse::string:
            if (c == BEL)
                state_ = parse::ground;
            else if (c == ESC)
                state_ = parse::string_escape;
            break;
        case parse::string_escape:
            if (c == '\\')
                state_ = parse::ground;
            else
                take_escape(c);
            break;
        }
    }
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
    return seq;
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
    return seq;
}
