// The terminal model: libvterm's screen layer, with its callbacks routed to
// the few facts the painter needs besides the cells.

#include "screen.h"

#include <algorithm>

struct model_callbacks {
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
    // attributes) are the outer terminal's to give: the model's are dropped.
    static void drop_output(const char*, std::size_t, void*) { }

    static constexpr VTermScreenCallbacks screen {
        nullptr, // damage
        nullptr, // moverect
        nullptr, // movecursor
        set_property,
        nullptr, // bell
        nullptr, // resize
        push_line,
        nullptr, // popline: lines that went to the scrollback stay there
    };
};

screen_model::screen_model(
    qorvel::terminal_size size, std::size_t scrollback_limit, bool line_feed_returns)
    : vt_(vterm_new(size.rows, size.columns))
    , screen_(vterm_obtain_screen(vt_))
    , state_(vterm_obtain_state(vt_))
    , size_(size)
    , scrollback_limit_(scrollback_limit)
    , line_feed_returns_(line_feed_returns)
{
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, model_callbacks::drop_output, nullptr);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_set_callbacks(screen_, &model_callbacks::screen, this);
    vterm_screen_reset(screen_, 1);
}

screen_model::~screen_model()
{
    vterm_free(vt_);
}

void screen_model::feed(std::string_view bytes)
{
    if (!line_feed_returns_) {
        write_in_pieces(bytes);
        return;
    }
    // Here, not by libvterm's new-line mode: a reset in the transcript
    // clears that mode, while the outer driver goes on adding the return.
    for (std::size_t line_feed; (line_feed = bytes.find('\n')) != std::string_view::npos;) {
        write_in_pieces(bytes.substr(0, line_feed));
        write_in_pieces("\r\n");
        bytes.remove_prefix(line_feed + 1);
    }
    write_in_pieces(bytes);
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

void screen_model::resize(qorvel::terminal_size size)
{
    if (size == size_)
        return;
    size_ = size;
    vterm_set_size(vt_, size.rows, size.columns);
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
