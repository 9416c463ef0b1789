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
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;
struct VTermState;

struct screen_size {
    int columns = 80;
    int rows = 24;
    friend bool operator==(const screen_size&, const screen_size&) = default;
};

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

    // The modes as a sequence that sets them in a fresh terminal, the region
    // excepted (it depends on the size): for priming a model.
    std::string as_sequence() const;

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

// Checkpoints of terminal_modes along the transcript, so that the modes at an
// earlier offset can be had by a short scan instead of one from the start.
class mode_history {
public:
    // Feeds bytes that lie at offset..offset+size in the transcript (offsets
    // follow each other from 0).
    void feed(std::uint64_t offset, std::string_view bytes);
    const terminal_modes& current() const { return current_; }
    terminal_modes& current() { return current_; }
    std::uint64_t offset() const { return offset_; }

    // The latest checkpoint at or before offset, and its own offset.
    std::pair<terminal_modes, std::uint64_t> checkpoint_before(std::uint64_t offset) const;

private:
    static constexpr std::uint64_t STEP = 1 << 20;
    static constexpr std::size_t KEPT = 64;
    terminal_modes current_;
    std::uint64_t offset_ = 0;
    std::deque<std::pair<terminal_modes, std::uint64_t>> checkpoints_ { { terminal_modes {}, 0 } };
};

/* screen_model.cpp */

// One terminal of a given size, in libvterm, with the lines that scroll off
// its main screen kept (painted, up to a limit) for the outer scrollback.
class screen_model {
public:
    screen_model(screen_size size, std::size_t scrollback_limit);
    ~screen_model();
    screen_model(const screen_model&) = delete;
    screen_model& operator=(const screen_model&) = delete;

    void feed(std::string_view bytes);
    void resize(screen_size size);
    screen_size size() const { return size_; }

    // The lines that scrolled off the main screen, oldest first, each painted
    // for a window width columns wide (see paint_cells).
    const std::deque<std::string>& scrolled_off() const { return scrolled_off_; }
    void forget_scrolled_off() { scrolled_off_.clear(); }
    // Cut the painted lines that scroll off to this many columns from now on.
    void set_scrollback_width(int columns) { scrollback_width_ = columns; }

    VTermScreen* screen() const { return screen_; }
    VTermState* state() const { return state_; }
    bool alternate() const { return alternate_; }
    bool cursor_visible() const { return cursor_visible_; }

private:
    friend struct model_callbacks;

    VTerm* vt_;
    VTermScreen* screen_;
    VTermState* state_;
    screen_size size_;
    std::size_t scrollback_limit_;
    int scrollback_width_;
    std::deque<std::string> scrolled_off_;
    bool alternate_ = false;
    bool cursor_visible_ = true;
};

/* painter.cpp */

// What a paint shows of the model in a window of another size: the model's
// rows from first_row on, its columns from 0.
struct viewport {
    screen_size window;
    int first_row = 0;
};

// The rows of the model to show in window: all that fit, and the cursor's
// row among them.
viewport fit_viewport(const screen_model& model, screen_size window);

// One row of the model as bytes for the outer terminal: attributes, colours
// and characters of its first `columns` cells, trailing default blanks left
// out; it starts with the attributes reset and ends with them reset.
std::string paint_row(const screen_model& model, int row, int columns);

// Everything needed to make the outer terminal show the model: the alternate
// screen on or off, every visible row, the cursor, the pen, the scroll region
// and the modes. With scrollback, the scrolled-off lines go into the outer
// terminal's scrollback first (main screen only). status, when not empty, is
// shown on a spare row below the model's, if the window has one.
struct paint_request {
    const screen_model* model;
    const terminal_modes* modes;
    screen_size window;
    bool with_scrollback = false;
    std::string status;
};
std::string paint_screen(const paint_request& request);

// Paints only the rows that differ from the previous paint into the same
// window (rows holds what each window row showed; it is updated), then the
// cursor and the modes. Sizes or screens that changed: call paint_screen.
std::string paint_changes(const paint_request& request, std::vector<std::string>& rows);

// The rows a full paint_screen leaves in the window, for paint_changes.
std::vector<std::string> painted_rows(const paint_request& request);

// The outer terminal back as a shell expects it: the main screen, the
// attributes, the whole screen as region, the cursor shown, every key, mouse
// and paste mode off. Leaves the alternate screen only when on_alternate
// (leaving it when not on it would move the cursor in some terminals).
std::string restore_sequence(bool on_alternate);
