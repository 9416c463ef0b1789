#pragma once

// The client's picture of the session's terminal, and the bytes that put that
// picture into another terminal.
//
// A session's transcript is every byte its application wrote, nothing else:
// no sizes, no snapshots. To show a client the screen as it is, the client
// replays (a recent part of) the transcript into a terminal model, libvterm,
// and paints the model's screen into the terminal the client runs in. Two
// things libvterm keeps to itself are followed beside it by terminal_modes:
// the modes a program sets for its keys, its mouse and its paste (which
// change nothing on the screen, but which the outer terminal must adopt) and
// the scroll region and wrap modes, which decide where later output goes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <vterm.h>

#include "qorvel/protocol.h"

/* terminal_modes.cpp */

// The DEC private and ANSI modes, the keypad mode and the scroll region, as
// the control sequences in a byte stream leave them. Fed the same bytes as
// the model; keeps its parser state across calls, so a sequence may be split
// anywhere. Copyable: a copy is a checkpoint.
class terminal_modes {
public:
    void feed(std::string_view bytes);
    // The region and origin go back to the whole screen, as a terminal does
    // when its size changes.
    void note_resize();

    bool application_cursor = false; // ?1
    bool origin = false; // ?6
    bool autowrap = true; // ?7
    bool cursor_visible = true; // ?25
    bool alternate = false; // ?47, ?1047, ?1049
    bool insert = false; // 4
    bool newline = false; // 20
    bool application_keypad = false; // ESC = / ESC >
    int mouse_tracking = 0; // 0, or the last of 9, 1000, 1002, 1003 set
    int mouse_encoding = 0; // 0, or the last of 1005, 1006, 1015 set
    bool focus_events = false; // ?1004
    bool bracketed_paste = false; // ?2004
    int region_top = 0; // 1-based rows; 0 = the whole screen
    int region_bottom = 0;

    // The modes as a sequence that sets them in a fresh terminal: for
    // priming a model that starts late in the transcript.
    std::string as_sequence() const;
    // The bytes that put an outer terminal's key, mouse and paste modes
    // where these are (the screen, region and cursor are the painter's).
    std::string input_modes_sequence() const;
    // Between sequences: a cut here splits no control sequence.
    bool at_rest() const { return state_ == parse::ground; }

private:
    enum class parse { ground, escape, escape_intermediate, csi, string, string_escape };
    void reset();
    void soft_reset();
    void finish_csi(char final_byte);
    void set_private_mode(int mode, bool on);
    void take_escape(char c);

    parse state_ = parse::ground;
    std::string params_; // of the CSI being read: parameters, marker, intermediates
};

/* screen_model.cpp */

// One row of cells as libvterm hands them over.
using cell_row = std::vector<VTermScreenCell>;

// One terminal of a given size, in libvterm, with the lines that scroll off
// its main screen kept (up to a limit) for the outer scrollback.
class screen_model {
public:
    // line_feed_returns: each line feed also returns the cursor, as a
    // terminal whose driver adds a carriage return (onlcr) shows it.
    screen_model(
        qorvel::terminal_size size, std::size_t scrollback_limit, bool line_feed_returns = false);
    ~screen_model();
    screen_model(const screen_model&) = delete;
    screen_model& operator=(const screen_model&) = delete;

    void feed(std::string_view bytes);
    // Like a terminal whose window changed: rows are cut or added, nothing
    // is rewrapped (the application redraws on its SIGWINCH).
    void resize(qorvel::terminal_size size);
    qorvel::terminal_size size() const { return size_; }

    // The lines that scrolled off the main screen, oldest first.
    const std::deque<cell_row>& scrolled_off() const { return scrolled_off_; }

    // The cell at row, column; a blank one outside the screen.
    VTermScreenCell cell(int row, int column) const;
    // Zero-based; may equal size().columns when a line was just filled.
    int cursor_row() const;
    int cursor_column() const;
    bool alternate() const { return alternate_; }
    bool cursor_visible() const { return cursor_visible_; }
    // Where the cursor stood on the main screen when the alternate one was
    // entered: where it comes back when that is left.
    int main_cursor_column() const { return main_cursor_column_; }
    // The attributes and colours later text gets, as a blank cell carries them.
    VTermScreenCell pen() const;

private:
    void write_in_pieces(std::string_view bytes);
    friend struct model_callbacks;

    VTerm* vt_;
    VTermScreen* screen_;
    VTermState* state_;
    qorvel::terminal_size size_;
    std::size_t scrollback_limit_;
    bool line_feed_returns_;
    std::deque<cell_row> scrolled_off_;
    bool alternate_ = false;
    bool cursor_visible_ = true;
    int main_cursor_column_ = 0;
};

/* painter.cpp */

// The SGR sequence that takes a reset pen to the cell's attributes and
// colours; empty for a default cell.
std::string pen_sequence(const VTermScreenCell& cell);

// Cells as bytes for the outer terminal: the characters of the first
// `columns` cells with their attributes and colours, trailing default blanks
// left out, the attributes reset at the start and at the end. A double-width
// character that does not fit whole is left out.
std::string paint_cells(const VTermScreenCell* cells, int count, int columns);

// What a paint shows of the model in a window of another size: the model's
// rows from first_row on, its columns from 0.
struct viewport {
    qorvel::terminal_size window;
    int first_row = 0;
    int rows = 0; // model rows shown
    int columns = 0; // model columns shown
};

// The part of the model that fits in window: every row when it can, else
// the rows from the top down, moved down as far as the cursor's row needs.
viewport fit_viewport(const screen_model& model, qorvel::terminal_size window);

struct paint_request {
    const screen_model* model;
    const terminal_modes* modes;
    qorvel::terminal_size window;
    // The first paint into this window: the outer main screen's old text
    // goes to its scrollback, followed by the model's scrolled-off lines;
    // later paints just clear.
    bool with_scrollback = false;
    // Whether the outer terminal is on its alternate screen now.
    bool outer_alternate = false;
    // Shown on a spare row below the model's, if the window has one.
    std::string status;
};

// Everything needed to make the outer terminal show the model: the screen
// (main or alternate) cleared, every row that fits, the scroll region, the
// cursor, the pen and the modes. rows, when given, receives what each window
// row now shows, for paint_changes.
std::string paint_screen(const paint_request& request, std::vector<std::string>* rows = nullptr);

// Paints only the window rows whose text differs from rows (updated), then
// the cursor, the pen and the modes. For the same window and screen as the
// last paint; otherwise call paint_screen.
std::string paint_changes(const paint_request& request, std::vector<std::string>& rows);

// The outer terminal back as a shell expects it: the main screen, the
// attributes reset, the whole screen as region, the cursor shown, every key,
// mouse and paste mode off, the cursor at column 0 of a line of its own.
// cursor_column is where the cursor stands on the main screen.
std::string restore_sequence(const terminal_modes& modes, int cursor_column);

/* mirror.cpp */

// Keeps an outer terminal showing a session's screen. While the outer
// window and the session's terminal have the same size and the outer
// terminal has been brought to the model's state, live output goes through
// unchanged (the outer terminal draws it faster than any copy could, and
// nothing can get lost in translation); otherwise the model's rows are
// painted into what fits, and passing through resumes at the first chance.
//
// The model is the slow part (libvterm moves its whole screen for every
// line that scrolls), so while output passes through it is fed lazily: the
// bytes wait in a backlog, of which only the recent part is kept, the part
// that can still show: the last lines, enough for the screen, the scrollback
// and a full-screen program's last redraw, and at most a few MiB. The modes are scanned as bytes
// come.
class screen_mirror {
public:
    // onlcr: the outer terminal's driver turns a line feed into carriage
    // return and line feed (the session's own terminal does not), so the
    // model must do the same.
    screen_mirror(qorvel::terminal_size session, qorvel::terminal_size window,
        std::size_t scrollback_lines, bool onlcr);

    // The transcript before the first paint, in order and in any pieces.
    void replay(std::string_view bytes);
    // The model's screen, after the outer text and the model's scrolled-off
    // lines were pushed into the outer scrollback.
    std::string first_paint();

    // Live output; returns what to write to the outer terminal.
    std::string show(std::string_view bytes);
    // Output the outer terminal is not to see (the client fell far behind):
    // it only goes into the backlog; show() paints the result next.
    void skip(std::string_view bytes);

    std::string session_resized(qorvel::terminal_size size);
    std::string window_resized(qorvel::terminal_size size);
    // "", or what the status line says when the sizes differ.
    std::string size_note() const;

    // The outer terminal back in a shell's state, the cursor at column 0.
    std::string restore();
    // Everything again, after restore() (the client was stopped a while).
    std::string repaint();

    // Most bytes kept in the backlog.
    static constexpr std::size_t BACKLOG_LIMIT = 4 << 20;
    // Lines kept in the backlog at least (more when the scrollback asks for
    // more): libvterm takes some 4 µs for every line that scrolls.
    static constexpr std::size_t BACKLOG_LINES = 10000;

private:
    paint_request request(bool first) const;
    void note_rest(std::string_view bytes);
    std::string paint_all(bool first);
    void start_model(qorvel::terminal_size size, const terminal_modes& modes);
    void defer(std::string_view bytes);
    void trim_backlog();
    void catch_up_model();

    qorvel::terminal_size window_;
    std::size_t scrollback_lines_;
    bool onlcr_;
    std::unique_ptr<screen_model> model_;
    terminal_modes modes_; // at the end of what came
    std::string backlog_; // came, not yet in the model
    terminal_modes backlog_modes_; // at the start of the backlog
    bool backlog_trimmed_ = false; // the model must start afresh at the backlog
    std::vector<std::string> rows_; // what the outer window rows show, when not in sync
    bool in_sync_ = false; // the outer terminal's state is the model's
    bool outer_alternate_ = false;
    // Painted while on the alternate screen: the outer main screen holds
    // what it held before, not the session's, until a paint after leaving.
    bool outer_main_stale_ = false;
    bool at_rest_ = true; // the bytes so far end between sequences and characters
};
