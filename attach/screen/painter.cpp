// Turns the model's screen into bytes for the outer terminal. Every row is
// painted at an absolute position with its attributes reset around it, so a
// row's bytes never depend on what the outer terminal showed before.

#include "bytes.h"
#include "screen.h"

#include <algorithm>
#include <optional>

namespace {

using screen_bytes::append_utf8;

constexpr std::string_view RESET_PEN = "\x1b[0m";
constexpr std::string_view ERASE_TO_END = "\x1b[K";

std::string move_to(int row, int column)
{
    return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

// ";N": one more SGR parameter (built by appending: GCC 12 warns falsely
// about concatenations of short literals).
void append_number(std::string& sgr, int number)
{
    sgr += ';';
    sgr += std::to_string(number);
}

void append_colour(std::string& sgr, const VTermColor& colour, bool foreground)
{
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour))
        return;
    if (VTERM_COLOR_IS_RGB(&colour)) {
        sgr += foreground ? ";38;2;" : ";48;2;";
        sgr += std::to_string(colour.rgb.red) + ";" + std::to_string(colour.rgb.green) + ";"
            + std::to_string(colour.rgb.blue);
        return;
    }
    int index = colour.indexed.idx;
    if (index < 8)
        append_number(sgr, (foreground ? 30 : 40) + index);
    else if (index < 16)
        append_number(sgr, (foreground ? 90 : 100) + index - 8);
    else
        sgr += (foreground ? ";38;5;" : ";48;5;") + std::to_string(index);
}

bool same_colour(const VTermColor& a, const VTermColor& b)
{
    if (a.type != b.type)
        return false;
    if (VTERM_COLOR_IS_RGB(&a))
        return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
    return (a.type & VTERM_COLOR_DEFAULT_MASK) != 0 || a.indexed.idx == b.indexed.idx;
}

bool same_pen(const VTermScreenCell& a, const VTermScreenCell& b)
{
    return a.attrs.bold == b.attrs.bold && a.attrs.underline == b.attrs.underline
        && a.attrs.italic == b.attrs.italic && a.attrs.blink == b.attrs.blink
        && a.attrs.reverse == b.attrs.reverse && a.attrs.strike == b.attrs.strike
        && same_colour(a.fg, b.fg) && same_colour(a.bg, b.bg);
}

// An erased cell as terminals keep it: blank, in the background colour the
// erase had. (libvterm gives erased cells the whole pen.)
VTermScreenCell as_terminals_erase(const VTermScreenCell& cell)
{
    if (cell.chars[0] != 0)
        return cell;
    VTermScreenCell erased {};
    erased.width = cell.width;
    erased.fg = cell.fg;
    erased.fg.type = static_cast<uint8_t>(erased.fg.type | VTERM_COLOR_DEFAULT_FG);
    erased.bg = cell.bg;
    return erased;
}

// The pen that pen_sequence() writes nothing for (without building it:
// this is asked for every cell painted).
bool has_default_pen(const VTermScreenCell& cell)
{
    const VTermScreenCellAttrs& a = cell.attrs;
    return !a.bold && !a.italic && !a.underline && !a.blink && !a.reverse && !a.strike
        && VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
}

// Nothing a terminal keeps: a written blank with any attribute or colour is
// kept as such, and shows when copied out.
bool is_default_blank(const VTermScreenCell& cell)
{
    return (cell.chars[0] == 0 || cell.chars[0] == ' ') && has_default_pen(cell);
}

// A cell's characters; text drawn in another character set goes out in that
// set (designated into G0), so that the outer terminal draws it its own way.
// designation is the set G0 holds in the outer terminal now.
void append_characters(std::string& out, const VTermScreenCell& cell, std::string& designation)
{
    std::optional<charset_glyph> glyph = charset_glyph_of(cell.chars[0]);
    std::string wanted = glyph ? glyph->designation : "B";
    if (wanted != designation) {
        for (char final_byte : wanted)
            out += std::string("\x1b(") + final_byte;
        designation = wanted;
    }
    if (glyph) {
        out += glyph->byte;
        return;
    }
    if (cell.chars[0] == 0) {
        out += ' ';
        return;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i)
        append_utf8(out, cell.chars[i]);
}

std::vector<VTermScreenCell> row_cells(const screen_model& model, int row)
{
    std::vector<VTermScreenCell> cells(static_cast<std::size_t>(model.size().columns));
    for (int column = 0; column < model.size().columns; ++column)
        cells[static_cast<std::size_t>(column)] = model.cell(row, column);
    return cells;
}

// What each window row shows: model rows, blank rows, the status row.
std::vector<std::string> window_rows(const paint_request& request, const viewport& view)
{
    const screen_model& model = *request.model;
    std::string blank(RESET_PEN);
    blank += ERASE_TO_END;
    std::vector<std::string> rows(static_cast<std::size_t>(request.window.rows), blank);
    for (int i = 0; i < view.rows; ++i) {
        std::vector<VTermScreenCell> cells = row_cells(model, view.first_row + i);
        rows[static_cast<std::size_t>(i)]
            = paint_cells(cells.data(), static_cast<int>(cells.size()), view.columns);
    }
    if (!request.status.empty() && view.rows < request.window.rows)
        rows[static_cast<std::size_t>(view.rows)] = std::string("\x1b[7m")
            + request.status.substr(0, static_cast<std::size_t>(request.window.columns)) + blank;
    return rows;
}

// Puts the outer cursor past the last column, as the model's is: the last
// cell written again leaves the outer terminal's wrap pending too.
std::string pending_wrap_sequence(const screen_model& model, int row)
{
    int column = model.size().columns - 1;
    VTermScreenCell last = model.cell(model.cursor_row(), column);
    if (last.chars[0] == static_cast<std::uint32_t>(-1) && column > 0)
        last = model.cell(model.cursor_row(), --column);
    std::string out = move_to(row, column);
    out += RESET_PEN;
    out += pen_sequence(last);
    std::string designation = "B";
    append_characters(out, last, designation);
    if (designation != "B")
        out += "\x1b(B";
    return out;
}

// The region, cursor, pen and modes, after the rows.
std::string paint_state(const paint_request& request, const viewport& view)
{
    const screen_model& model = *request.model;
    const terminal_modes& modes = *request.modes;
    std::string out;
    bool whole_model = view.rows == model.size().rows && view.first_row == 0;
    if (whole_model && (modes.region_top || modes.region_bottom))
        out += "\x1b[" + std::to_string(modes.region_top) + ";"
            + std::to_string(modes.region_bottom) + "r";
    int row = std::clamp(model.cursor_row() - view.first_row, 0, request.window.rows - 1);
    int column = std::clamp(model.cursor_column(), 0, request.window.columns - 1);
    if (whole_model && modes.origin) {
        out += "\x1b[?6h";
        row -= std::max(modes.region_top - 1, 0);
    }
    out += "\x1b[4l"; // the pending wrap's cell must not push others aside
    out += modes.autowrap ? "\x1b[?7h" : "\x1b[?7l";
    bool exact_width
        = view.columns == model.size().columns && request.window.columns == model.size().columns;
    if (model.pending_wrap() && modes.autowrap && exact_width)
        out += pending_wrap_sequence(model, row);
    else
        out += move_to(row, column);
    out += RESET_PEN;
    std::string pen = pen_sequence(model.pen());
    out += pen;
    out += modes.input_modes_sequence();
    out += modes.display_modes_sequence();
    out += modes.charset_sequence();
    if (modes.insert)
        out += "\x1b[4h";
    out += model.cursor_visible() ? "\x1b[?25h" : "\x1b[?25l";
    return out;
}

void append_row(std::string& out, int row, const std::string& text)
{
    out += move_to(row, 0);
    out += text;
}

} // namespace

std::string pen_sequence(const VTermScreenCell& cell)
{
    std::string sgr;
    if (cell.attrs.bold)
        sgr += ";1";
    if (cell.attrs.italic)
        sgr += ";3";
    if (cell.attrs.underline == VTERM_UNDERLINE_DOUBLE)
        sgr += ";21";
    else if (cell.attrs.underline)
        sgr += ";4";
    if (cell.attrs.blink)
        sgr += ";5";
    if (cell.attrs.reverse)
        sgr += ";7";
    if (cell.attrs.strike)
        sgr += ";9";
    append_colour(sgr, cell.fg, true);
    append_colour(sgr, cell.bg, false);
    if (sgr.empty())
        return sgr;
    sgr[0] = '[';
    return "\x1b" + sgr + "m";
}

std::string paint_cells(const VTermScreenCell* cells, int count, int columns)
{
    const int full = std::min(count, columns);
    int end = full;
    while (end > 0 && is_default_blank(as_terminals_erase(cells[end - 1])))
        --end;
    std::string out(RESET_PEN);
    VTermScreenCell pen {};
    bool pen_is_reset = true;
    auto take_pen = [&](const VTermScreenCell& cell) {
        bool reset_wanted = has_default_pen(cell);
        if (pen_is_reset ? !reset_wanted : !same_pen(pen, cell)) {
            out += RESET_PEN;
            out += pen_sequence(cell);
            pen = cell;
            pen_is_reset = reset_wanted;
        }
    };
    std::string designation = "B";
    bool erased_to_end = false;
    for (int i = 0; i < end;) {
        const VTermScreenCell cell = as_terminals_erase(cells[i]);
        if (cell.chars[0] == 0) {
            // Erased, as the outer terminal erases (its erased cells are
            // not written blanks): to the end of the line, or a run.
            int run = i + 1;
            while (run < end && cells[run].chars[0] == 0 && same_colour(cells[run].bg, cell.bg))
                ++run;
            take_pen(cell);
            // Only a run that reaches the edge may be erased to the end in
            // its colour: the default blanks cut off after it must stay so.
            if (run == full) {
                out += ERASE_TO_END;
                erased_to_end = true;
                break;
            }
            out += "\x1b[" + std::to_string(run - i) + "X\x1b[" + std::to_string(run - i) + "C";
            i = run;
            continue;
        }
        int width = std::max<int>(cell.width, 1);
        if (i + width > columns)
            break; // half of a wide character would show as garbage
        take_pen(cell);
        append_characters(out, cell, designation);
        i += width;
    }
    if (designation != "B")
        out += "\x1b(B";
    if (!pen_is_reset)
        out += RESET_PEN;
    if (!erased_to_end)
        out += ERASE_TO_END;
    return out;
}

viewport fit_viewport(const screen_model& model, qorvel::terminal_size window)
{
    viewport view { window, 0, std::min(model.size().rows, window.rows),
        std::min(model.size().columns, window.columns) };
    if (model.size().rows > window.rows) {
        // From the top, as far down as it takes to show the cursor's row.
        int cursor = std::clamp(model.cursor_row(), 0, model.size().rows - 1);
        view.first_row = std::clamp(cursor - window.rows + 1, 0, model.size().rows - window.rows);
    }
    return view;
}

std::string paint_screen(const paint_request& request, std::vector<std::string>* rows)
{
    const screen_model& model = *request.model;
    const qorvel::terminal_size window = request.window;
    viewport view = fit_viewport(model, window);
    std::string out(RESET_PEN);
    out += "\x1b(B\x0f"; // cells in other sets designate their own
    bool stream = request.with_scrollback && !model.alternate();
    // The whole screen scrolls while the old text is pushed away; the
    // region's reset homes the cursor, which the stream starts from.
    out += stream ? "\x1b"
                    "7\x1b[r\x1b"
                    "8"
                  : "\x1b[r";
    if (model.alternate() && !request.outer_alternate)
        out += "\x1b[?1049h";
    else if (!model.alternate() && request.outer_alternate)
        out += "\x1b[?1049l";
    std::vector<std::string> shown = window_rows(request, view);
    if (stream) {
        // Written as lines from the cursor down, as a program's output
        // would be: the outer terminal scrolls exactly the lines above the
        // cursor into its scrollback, then the scrolled-off lines, and no
        // blank ones.
        out += '\r';
        for (const cell_row& line : model.scrolled_off()) {
            out += paint_cells(line.data(), static_cast<int>(line.size()), window.columns);
            out += "\r\n";
        }
        for (int row = 0; row < window.rows; ++row) {
            out += shown[static_cast<std::size_t>(row)];
            if (row + 1 < window.rows)
                out += "\r\n";
        }
    } else {
        // Every row is painted over: erasing the screen first would push
        // it into the scrollback in some terminals.
        for (int row = 0; row < window.rows; ++row)
            append_row(out, row, shown[static_cast<std::size_t>(row)]);
    }
    out += paint_state(request, view);
    if (rows)
        *rows = std::move(shown);
    return out;
}

std::string paint_changes(const paint_request& request, std::vector<std::string>& rows)
{
    viewport view = fit_viewport(*request.model, request.window);
    std::vector<std::string> shown = window_rows(request, view);
    rows.resize(shown.size());
    std::string out("\x1b(B\x0f");
    for (std::size_t row = 0; row < shown.size(); ++row) {
        if (shown[row] == rows[row])
            continue;
        append_row(out, static_cast<int>(row), shown[row]);
        rows[row] = std::move(shown[row]);
    }
    out += paint_state(request, view);
    return out;
}

// Tab stops every eight columns, as a fresh terminal has them; the cursor
// stays where it is.
std::string default_tab_stops(int columns)
{
    std::string out = "\x1b"
                      "7\x1b[3g";
    for (int column = 8; column < columns; column += 8)
        out += "\x1b[" + std::to_string(column + 1) + "G\x1bH";
    out += "\x1b"
           "8";
    return out;
}

std::string restore_sequence(const terminal_modes& modes, int cursor_column, int columns)
{
    std::string out("\x1b[?2026l"); // an update the application began must show
    out += RESET_PEN;
    if (modes.alternate)
        out += "\x1b[?1049l";
    if (modes.origin)
        out += "\x1b[?6l\x1b[r\x1b[999;1H"; // both home the cursor: the bottom is safe
    else if (modes.region_top || modes.region_bottom)
        out += "\x1b"
               "7\x1b[r\x1b"
               "8"; // the region's reset homes the cursor: keep it
    out += "\x1b[?1l\x1b>";
    for (int mode : { 9, 1000, 1002, 1003, 1005, 1006, 1015, 1004, 2004 })
        out += "\x1b[?" + std::to_string(mode) + "l";
    out += "\x1b[?7h\x1b[4l\x1b[?25h";
    out += "\x1b(B\x0f";
    if (modes.g1 != "B")
        out += "\x1b)B";
    for (const auto& [mode, on] : modes.other_private_modes) {
        bool normal = terminal_modes::private_mode_default(mode);
        if (on != normal)
            out += terminal_modes::decset(mode, normal);
    }
    if (modes.cursor_shape > 0)
        out += "\x1b[0 q";
    if (modes.modify_other_keys)
        out += "\x1b[>4m";
    if (!modes.keyboard_stack.empty())
        out += "\x1b[<" + std::to_string(modes.keyboard_stack.size()) + "u";
    if (modes.keyboard_base)
        out += "\x1b[=0;1u";
    for (int colour = 0; colour < 3; ++colour)
        if (!modes.dynamic_colours[static_cast<std::size_t>(colour)].empty())
            out += "\x1b]" + std::to_string(110 + colour) + "\x07";
    if (modes.palette_changed)
        out += "\x1b]104\x07";
    if (modes.keyboard_locked)
        out += "\x1b[2l";
    if (modes.local_echo)
        out += "\x1b[12h";
    if (modes.tabs_changed)
        out += default_tab_stops(columns);
    out += cursor_column == 0 ? "\r" : "\r\n";
    return out;
}
