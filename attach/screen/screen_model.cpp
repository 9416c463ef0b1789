// The terminal model: libvterm's screen layer, with its callbacks routed to
// the few facts the painter needs besides the cells, and a stage in front of
// it for what libvterm does otherwise than the terminals a client runs in
// (character sets, erasing at a pending wrap).

#include "bytes.h"
#include "screen.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using namespace screen_bytes;

// Private-use characters for text drawn in another character set: the set
// (and the one designated before it) and the byte.
constexpr std::uint32_t CHARSET_BASE = 0xF0000;
constexpr std::uint32_t CHARSET_END = 0x100000;

// Bytes libvterm keeps per cell (two screens) and per scrolled-off cell.
constexpr std::size_t MODEL_BYTES_PER_CELL = 2 * 36;

// What another character set draws: the printable ASCII bytes.
bool is_glyph_byte(char c)
{
    return c >= 0x20 && c < 0x7f;
}

int previous_class(char final_byte)
{
    return final_byte == '0' ? 1 : final_byte == 'A' ? 2 : 0;
}

char previous_of_class(int cls)
{
    return cls == 1 ? '0' : cls == 2 ? 'A' : 'B';
}

void (*allocation_failure_handler)() = nullptr;

void* zeroed_memory(std::size_t size, void*)
{
    void* memory = std::calloc(1, size);
    if (!memory) {
        if (allocation_failure_handler)
            allocation_failure_handler();
        std::abort(); // libvterm cannot go on without it
    }
    return memory;
}

void release_memory(void* memory, void*)
{
    std::free(memory);
}

VTermAllocatorFunctions allocator { zeroed_memory, release_memory };

} // namespace

std::optional<charset_glyph> charset_glyph_of(std::uint32_t c)
{
    if (c < CHARSET_BASE || c >= CHARSET_END)
        return std::nullopt;
    std::uint32_t code = c - CHARSET_BASE;
    charset_glyph glyph;
    char previous = previous_of_class(static_cast<int>(code >> 14));
    char last = static_cast<char>(((code >> 7) & 0x7f) + 0x30);
    if (previous != 'B')
        glyph.designation += previous;
    glyph.designation += last;
    glyph.byte = static_cast<char>(code & 0x7f);
    return glyph;
}

void set_model_allocation_failure_handler(void (*handler)())
{
    allocation_failure_handler = handler;
}

struct model_callbacks {
    static int damage(VTermRect rect, void* user)
    {
        static_cast<screen_model*>(user)->note_damage(rect);
        return 1;
    }

    static int move_cursor(VTermPos pos, VTermPos, int, void* user)
    {
        static_cast<screen_model*>(user)->note_cursor_moved(pos);
        return 1;
    }

    static int set_property(VTermProp prop, VTermValue* value, void* user)
    {
        auto* model = static_cast<screen_model*>(user);
        if (prop == VTERM_PROP_ALTSCREEN) {
            if (value->boolean && !model->alternate_)
                model->main_cursor_column_ = model->cursor_column();
            model->alternate_ = value->boolean;
        } else if (prop == VTERM_PROP_CURSORVISIBLE) {
            model->cursor_visible_ = value->boolean;
        }
        return 1;
    }

    static int push_line(int columns, const VTermScreenCell* cells, void* user)
    {
        auto* model = static_cast<screen_model*>(user);
        if (model->scrollback_limit_ == 0)
            return 1;
        if (model->scrolled_off_.size() >= model->scrollback_limit_)
            model->scrolled_off_.pop_front();
        model->scrolled_off_.emplace_back(cells, cells + columns);
        return 1;
    }

    // Answers to the application's queries (cursor position, device
    // attributes): kept only while the model is asked to answer.
    static void output(const char* bytes, std::size_t length, void* user)
    {
        auto* model = static_cast<screen_model*>(user);
        if (model->answering_)
            model->answers_.append(bytes, length);
    }

    static constexpr VTermScreenCallbacks screen {
        damage,
        nullptr, // moverect: a scroll is damage of the moved rows
        move_cursor, set_property,
        nullptr, // bell
        nullptr, // resize
        push_line,
        nullptr, // popline: lines that went to the scrollback stay there
    };
};

std::size_t screen_model::memory_needed(qorvel::terminal_size size, std::size_t scrollback_limit)
{
    std::size_t columns = size.columns;
    return static_cast<std::size_t>(size.rows) * columns * MODEL_BYTES_PER_CELL
        + scrollback_limit * columns * sizeof(VTermScreenCell);
}

screen_model::screen_model(
    qorvel::terminal_size size, std::size_t scrollback_limit, bool line_feed_returns)
    : size_(size)
    , scrollback_limit_(scrollback_limit)
    , line_feed_returns_(line_feed_returns)
{
    // libvterm cannot fail politely: make sure the memory is there first.
    std::size_t need = memory_needed(size, scrollback_limit);
    void* probe = std::malloc(need);
    if (!probe)
        throw model_memory_error(size, need);
    std::free(probe);
    vt_ = vterm_new_with_allocator(size.rows, size.columns, &allocator, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    state_ = vterm_obtain_state(vt_);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, model_callbacks::output, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_set_callbacks(screen_, &model_callbacks::screen, this);
    vterm_screen_reset(screen_, 1);
}

model_memory_error::model_memory_error(qorvel::terminal_size size, std::size_t bytes)
    : std::runtime_error("not enough memory for a model of the session's screen at "
        + qorvel::format_size(size) + " (" + std::to_string(bytes >> 20) + " MiB)")
{ }

screen_model::~screen_model()
{
    vterm_free(vt_);
}

void screen_model::note_damage(VTermRect rect)
{
    if (rect.end_row - rect.start_row != 1)
        return; // a scroll or a larger erase: no glyph
    if (rect.end_col != size_.columns) {
        pending_wrap_ = false; // a glyph elsewhere (erases there come with a move)
        return;
    }
    VTermScreenCell first {};
    if (!vterm_screen_get_cell(screen_, VTermPos { rect.start_row, rect.start_col }, &first))
        return;
    if (first.chars[0] == 0 || first.width != rect.end_col - rect.start_col)
        return; // erased cells: the cursor keeps its state
    pending_wrap_ = true;
    pending_wrap_row_ = rect.start_row;
}

void screen_model::note_cursor_moved(VTermPos pos)
{
    if (pos.row != pending_wrap_row_ || pos.col != size_.columns - 1)
        pending_wrap_ = false;
}

void screen_model::feed(std::string_view bytes)
{
    if (!line_feed_returns_) {
        take(bytes);
        return;
    }
    // Here, not by libvterm's new-line mode: a reset in the transcript
    // clears that mode, while the outer driver goes on adding the return.
    for (std::size_t line_feed; (line_feed = bytes.find('\n')) != std::string_view::npos;) {
        take(bytes.substr(0, line_feed));
        take("\r\n");
        bytes.remove_prefix(line_feed + 1);
    }
    take(bytes);
}

void screen_model::set_answering(bool answering)
{
    answering_ = answering;
}

std::string screen_model::take_answers()
{
    return std::exchange(answers_, std::string());
}

// The input stage: passes bytes on to libvterm in runs, takes designations
// and shifts out of them (text in another set goes on as private-use
// characters), and splits the runs before the erases that act otherwise at
// a pending wrap.
void screen_model::take(std::string_view bytes)
{
    std::size_t run = 0; // start of the bytes not yet passed on
    next_shift_ = UNKNOWN;
    auto pass_up_to = [&](std::size_t end) {
        if (end > run)
            write_in_pieces(bytes.substr(run, end - run));
        run = end;
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        switch (input_) {
        case input::ground: {
            bool plain = (shift_out_ ? g1_ : g0_) == "B";
            if (c == ESC) {
                pass_up_to(i);
                held_.assign(1, c);
                input_ = input::escape;
                run = i + 1;
            } else if (c == SO || c == SI) {
                pass_up_to(i);
                shift_out_ = c == SO;
                run = i + 1;
            } else if (!plain && is_glyph_byte(c)) {
                pass_up_to(i);
                std::size_t glyphs_end = i + 1;
                while (glyphs_end < bytes.size() && is_glyph_byte(bytes[glyphs_end]))
                    ++glyphs_end;
                write_charset_glyphs(bytes.substr(i, glyphs_end - i));
                i = glyphs_end - 1;
                run = glyphs_end;
            } else if (plain) {
                i = next_special(bytes, i + 1) - 1; // text and controls stay in the run
            }
            break;
        }
        case input::escape:
            held_ += c;
            run = i + 1;
            take_escape_byte(c);
            break;
        case input::escape_intermediate:
            held_ += c;
            run = i + 1;
            if (c >= 0x30 && c <= 0x7e) {
                input_ = input::ground;
                finish_escape();
            } else if ((c < 0x20 || c > 0x2f) || held_.size() > 8) {
                input_ = input::ground;
                release_held();
            }
            break;
        case input::csi:
            held_ += c;
            run = i + 1;
            if (c >= 0x40 && c <= 0x7e) {
                input_ = input::ground;
                finish_csi(c);
            } else if (c == CAN || c == SUB || held_.size() > 256) {
                input_ = input::ground;
                release_held();
            } else if (c == ESC) {
                held_.pop_back();
                release_held();
                held_.assign(1, c);
                input_ = input::escape;
            }
            break;
        case input::string:
            if (c == BEL || c == CAN || c == SUB) {
                input_ = input::ground;
            } else if (c == ESC) {
                pass_up_to(i);
                held_.assign(1, c);
                input_ = input::escape;
                run = i + 1;
            }
            break;
        }
    }
    pass_up_to(bytes.size());
}

void screen_model::take_escape_byte(char c)
{
    if (c == '[') {
        input_ = input::csi;
    } else if (c == '(' || c == ')') {
        input_ = input::escape_intermediate;
    } else if (c == ']' || c == 'P' || c == '^' || c == '_' || c == 'X') {
        input_ = input::string;
        release_held();
    } else if (c == ESC) {
        held_.pop_back();
        release_held();
        held_.assign(1, c);
    } else {
        input_ = input::ground;
        if (c == 'c') {
            g0_.assign(1, 'B');
            g1_.assign(1, 'B');
            shift_out_ = false;
            insert_mode_ = false;
        }
        release_held();
    }
}

void screen_model::finish_escape()
{
    char designator = held_[1];
    char final_byte = held_.back();
    if (held_.size() == 3) {
        std::string& set = designator == '(' ? g0_ : g1_;
        set = terminal_modes::designate(set, final_byte);
        held_.clear(); // libvterm stays in ASCII; the cells carry the set
        return;
    }
    release_held();
}

void screen_model::finish_csi(char final_byte)
{
    std::string_view params = std::string_view(held_).substr(2, held_.size() - 3);
    if (params == "!" && final_byte == 'p') {
        g0_.assign(1, 'B');
        g1_.assign(1, 'B');
        shift_out_ = false;
        insert_mode_ = false;
    } else if ((final_byte == 'h' || final_byte == 'l')
        && params.find_first_not_of("0123456789;") == std::string_view::npos) {
        for (std::size_t at = 0; at <= params.size();) {
            std::size_t semi = std::min(params.find(';', at), params.size());
            if (params.substr(at, semi - at) == "4")
                insert_mode_ = final_byte == 'h';
            at = semi + 1;
        }
    }
    bool erase_at_cursor = (final_byte == 'K' || final_byte == 'J' || final_byte == 'X')
        && params.find_first_not_of("0") == std::string_view::npos;
    if (final_byte == 'X')
        erase_at_cursor = params.find_first_not_of("0123456789") == std::string_view::npos;
    if (erase_at_cursor && pending_wrap_) {
        erase_keeping_the_last_cell();
        return;
    }
    release_held();
}

// Terminals that keep a pending wrap past the last column erase nothing of
// the cursor's line from there; libvterm's cursor stands on the last cell
// and erases it. The cell is written again after the erase, which also
// brings the pending wrap back.
void screen_model::erase_keeping_the_last_cell()
{
    int row = cursor_row();
    int column = size_.columns - 1;
    VTermScreenCell last = cell(row, column);
    if (last.chars[0] == static_cast<std::uint32_t>(-1) && column > 0)
        last = cell(row, --column); // the right half of a wide character
    VTermScreenCell pen_now = pen();
    release_held();
    std::string rewrite = "\x1b[4l\x1b[" + std::to_string(column + 1) + "G\x1b[0m";
    rewrite += pen_sequence(last);
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && last.chars[i] != 0; ++i)
        append_utf8(rewrite, last.chars[i]);
    rewrite += "\x1b[0m";
    rewrite += pen_sequence(pen_now);
    if (insert_mode_)
        rewrite += "\x1b[4h";
    write_in_pieces(rewrite);
}

void screen_model::release_held()
{
    write_in_pieces(std::exchange(held_, std::string()));
}

// Where the next escape or shift lies at or after from (or the end): all
// else passes on untouched while ASCII is in use.
std::size_t screen_model::next_special(std::string_view bytes, std::size_t from)
{
    if (from >= bytes.size())
        return bytes.size();
    const char* at = bytes.data() + from;
    std::size_t left = bytes.size() - from;
    const void* esc = std::memchr(at, ESC, left);
    std::size_t end = esc ? static_cast<std::size_t>(static_cast<const char*>(esc) - bytes.data())
                          : bytes.size();
    if (next_shift_ == UNKNOWN || next_shift_ < from)
        next_shift_ = static_cast<std::size_t>(find_shift(at, at + left) - bytes.data());
    return std::min(end, next_shift_);
}

// A run of printable bytes in one set, handed to libvterm at once.
void screen_model::write_charset_glyphs(std::string_view glyphs)
{
    const std::string& set = shift_out_ ? g1_ : g0_;
    char last = set.back();
    int previous = set.size() > 1 ? previous_class(set[0]) : 0;
    std::uint32_t base = CHARSET_BASE + (static_cast<std::uint32_t>(previous) << 14)
        + (static_cast<std::uint32_t>(last - 0x30) << 7);
    std::string utf8;
    for (char byte : glyphs)
        append_utf8(utf8, base + static_cast<std::uint32_t>(byte));
    write_in_pieces(utf8);
}

void screen_model::write_in_pieces(std::string_view bytes)
{
    // libvterm decodes a run of text into an array on the stack as long as
    // the run: long writes would overflow it.
    constexpr std::size_t PIECE = 4096;
    while (!bytes.empty()) {
        std::size_t take = std::min(bytes.size(), PIECE);
        (void)vterm_input_write(vt_, bytes.data(), take); // takes all of it
        bytes.remove_prefix(take);
    }
}

VTermScreenCell screen_model::cell(int row, int column) const
{
    VTermScreenCell cell {};
    if (!vterm_screen_get_cell(screen_, VTermPos { row, column }, &cell)) {
        cell = VTermScreenCell {};
        cell.width = 1;
        vterm_color_indexed(&cell.fg, 7);
        cell.fg.type |= VTERM_COLOR_DEFAULT_FG;
        vterm_color_indexed(&cell.bg, 0);
        cell.bg.type |= VTERM_COLOR_DEFAULT_BG;
    }
    return cell;
}

int screen_model::cursor_row() const
{
    VTermPos pos {};
    vterm_state_get_cursorpos(state_, &pos);
    return pos.row;
}

int screen_model::cursor_column() const
{
    VTermPos pos {};
    vterm_state_get_cursorpos(state_, &pos);
    return pos.col;
}

VTermScreenCell screen_model::pen() const
{
    VTermScreenCell pen {};
    pen.width = 1;
    VTermValue value {};
    auto flag = [&](VTermAttr attr) {
        return vterm_state_get_penattr(state_, attr, &value) ? value.boolean : 0;
    };
    pen.attrs.bold = static_cast<unsigned>(flag(VTERM_ATTR_BOLD)) & 1;
    pen.attrs.italic = static_cast<unsigned>(flag(VTERM_ATTR_ITALIC)) & 1;
    pen.attrs.blink = static_cast<unsigned>(flag(VTERM_ATTR_BLINK)) & 1;
    pen.attrs.reverse = static_cast<unsigned>(flag(VTERM_ATTR_REVERSE)) & 1;
    pen.attrs.strike = static_cast<unsigned>(flag(VTERM_ATTR_STRIKE)) & 1;
    if (vterm_state_get_penattr(state_, VTERM_ATTR_UNDERLINE, &value))
        pen.attrs.underline = static_cast<unsigned>(value.number) & 3;
    if (vterm_state_get_penattr(state_, VTERM_ATTR_FOREGROUND, &value))
        pen.fg = value.color;
    if (vterm_state_get_penattr(state_, VTERM_ATTR_BACKGROUND, &value))
        pen.bg = value.color;
    return pen;
}
