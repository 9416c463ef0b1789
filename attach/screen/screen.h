#pragma once

// The client's picture of the session's terminal, and the bytes that put that
// picture into another terminal.
//
// A session's transcript is every byte its application wrote, nothing else:
// no sizes, no snapshots. To show a client the screen as it is, the client
// replays (a recent part of) the transcript into a terminal model, libvterm,
// and paints the model's screen into the terminal the client runs in. What
// libvterm keeps to itself is followed beside it by terminal_modes: the
// modes a program sets for its keys, its mouse and its paste (which change
// nothing on the screen, but which the outer terminal must adopt), the scroll
// region, wrap and character set modes, which decide where and how later
// output goes, and the queries that ask the terminal for an answer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vterm.h>

#include "qorvel/protocol.h"

/* terminal_modes.cpp */

// Where a query (for the cursor's position, the device's attributes, a
// colour, ...) lies in the stream fed: [begin, end).
struct query_span {
    std::uint64_t begin;
    std::uint64_t end;
};

// The DEC private and ANSI modes, the keypad mode, the scroll region, the
// character sets and the key and display settings, as the control sequences
// in a byte stream leave them. Fed the same bytes as the model; keeps its
// parser state across calls, so a sequence may be split anywhere. Copyable:
// a copy is a checkpoint.
class terminal_modes {
public:
    // queries, when given, receives each query that ends in these bytes.
    void feed(std::string_view bytes, std::vector<query_span>* queries = nullptr);
    // The region and origin go back to the whole screen, as a terminal does
    // when its size changes.
    void note_resize();

    // Bytes fed so far: the positions below count from the first.
    std::uint64_t position() const { return position_; }
    // Between sequences: a cut here splits no control sequence.
    bool at_rest() const { return state_ == parse::ground; }
    // Where the sequence that is not finished began (when !at_rest()).
    std::uint64_t unfinished_since() const { return segment_start_; }

    bool application_cursor = false; // ?1
    bool origin = false; // ?6
    bool autowrap = true; // ?7
    bool cursor_visible = true; // ?25
    bool alternate = false; // ?47, ?1047, ?1049
    std::uint64_t alternate_entered_at = 0; // the position where it was last entered
    bool insert = false; // 4
    bool newline = false; // 20
    bool keyboard_locked = false; // 2
    bool local_echo = false; // 12 reset
    bool application_keypad = false; // ESC = / ESC >
    int mouse_tracking = 0; // 0, or the last of 9, 1000, 1002, 1003 set
    int mouse_encoding = 0; // 0, or the last of 1005, 1006, 1015 set
    bool focus_events = false; // ?1004
    bool bracketed_paste = false; // ?2004
    int region_top = 0; // 1-based rows; 0 = the whole screen
    int region_bottom = 0;
    // The sets in G0 and G1 as the last two designations (a terminal that
    // does not know the last keeps the one before), "B" for ASCII.
    std::string g0 = "B";
    std::string g1 = "B";
    bool shift_out = false; // SO: G1 in use
    int cursor_shape = 0; // DECSCUSR's parameter, 0: the terminal's own
    int modify_other_keys = 0; // CSI > 4 ; N m
    int keyboard_base = 0; // the progressive keyboard flags set without a push
    std::vector<int> keyboard_stack; // pushed flags, the latest last
    // Other private modes set or reset, such as ?5 (reverse screen), ?12
    // (blinking cursor), ?45 (reverse wrap), ?1007: number and state.
    std::vector<std::pair<int, bool>> other_private_modes;
    std::array<std::string, 3> dynamic_colours; // OSC 10, 11, 12 as set, "" if not
    bool palette_changed = false; // OSC 4
    bool tabs_changed = false; // HTS or TBC

    // The modes as a sequence that sets them in a fresh terminal: for
    // priming a model that starts late in the transcript.
    std::string as_sequence() const;
    // The bytes that put an outer terminal's key, mouse and paste modes
    // where these are (the screen, region and cursor are the painter's).
    std::string input_modes_sequence() const;
    // The other private modes, the cursor's shape and the colours.
    std::string display_modes_sequence() const;
    // The designations of G0 and G1 and the shift.
    std::string charset_sequence() const;

    static std::string decset(int mode, bool on);
    // A private mode's state in a fresh terminal, for those followed in
    // other_private_modes.
    static bool private_mode_default(int mode);
    // The two designations a set holds after final_byte is designated.
    static std::string designate(const std::string& chain, char final_byte);

private:
    enum class parse { ground, escape, escape_intermediate, csi, string, string_escape };
    void reset();
    void soft_reset();
    void step(char c, std::uint64_t at);
    const char* whole_csi(const char* at, const char* end, const char* base);
    void finish_csi(std::string_view params, std::string_view intermediates, char final_byte);
    void finish_private_csi(
        char prefix, std::string_view params, std::string_view intermediates, char final_byte);
    void finish_escape(std::string_view intermediates, char final_byte);
    void finish_string();
    void keyboard_flags(char prefix, std::string_view params);
    void set_private_mode(int mode, bool on);
    void set_other_private_mode(int mode, bool on);
    void take_escape(char c);
    void note_query();

    parse state_ = parse::ground;
    std::string params_; // of the CSI being read: marker and parameters
    std::string intermediates_; // of the CSI or escape being read
    char string_kind_ = 0; // ']' OSC, 'P' DCS, ...
    std::string string_head_; // the first bytes of the string being read
    std::uint64_t position_ = 0;
    std::uint64_t segment_start_ = 0; // where the sequence being read began
    std::uint64_t segment_end_ = 0; // just after the sequence finished last
    std::vector<query_span>* queries_ = nullptr; // while feeding
};

/* replay_plan.cpp */

// The part of a transcript the model is fed, and the state it starts in.
struct replay_plan {
    std::uint64_t start = 0;
    terminal_modes modes_at_start;
    std::string pen_at_start; // SGR sequences that set the pen there
};

// Reads [from, to) of a transcript, appending it to into.
using transcript_reader
    = std::function<void(std::uint64_t from, std::uint64_t to, std::string& into)>;

// Where the line begins that follows the lines-th line feed from the end of
// bytes; 0 when there are fewer.
std::size_t line_window_start(std::string_view bytes, std::size_t lines);

// The SGR sequences of `before` that set the pen as before leaves it.
std::string pen_prime(std::string_view before);

// How far back before a start the pen is looked for.
inline constexpr std::size_t PEN_LOOKBACK = 64 << 10;

// A transcript scanned for its modes from its first kept byte, with
// checkpoints on the way, and the plan that starts the model as late as the
// screen and its scrollback allow.
class transcript_scan {
public:
    explicit transcript_scan(std::uint64_t first = 0);

    // The next bytes of the transcript, in order.
    void take(std::string_view bytes);
    std::uint64_t end() const { return first_ + modes_.position(); }
    // As the transcript leaves them at end().
    const terminal_modes& modes() const { return modes_; }

    // For a model of this size showing the screen at end().
    replay_plan plan(qorvel::terminal_size model, std::size_t scrollback_lines,
        const transcript_reader& read) const;

    // Most bytes a plan replays: libvterm takes some 10 ms a MiB.
    static constexpr std::uint64_t REPLAY_MAX = 4 << 20;
    static constexpr std::uint64_t CHECKPOINT_SPACING = 1 << 20;

private:
    terminal_modes modes_at(std::uint64_t offset, const transcript_reader& read) const;
    std::uint64_t window_start(
        std::uint64_t end, std::size_t lines, const transcript_reader& read) const;

    std::uint64_t first_;
    terminal_modes modes_;
    std::vector<std::pair<std::uint64_t, terminal_modes>> checkpoints_;
};

/* screen_model.cpp */

// One row of cells as libvterm hands them over.
using cell_row = std::vector<VTermScreenCell>;

// A cell drawn in another character set than ASCII: the designation(s) that
// select the set and the byte drawn in it.
struct charset_glyph {
    std::string designation;
    char byte = 0;
};
// For a character of a model's cell: what it stands for, if it stands for
// text in another set.
std::optional<charset_glyph> charset_glyph_of(std::uint32_t c);

// libvterm has no way to fail: when memory for it runs out, this is called
// (it must not return), else the process aborts.
void set_model_allocation_failure_handler(void (*handler)());

// Not enough memory for a model of that size.
struct model_memory_error : std::runtime_error {
    model_memory_error(qorvel::terminal_size size, std::size_t bytes);
};

// One terminal of a given size, in libvterm, with the lines that scroll off
// its main screen kept (up to a limit) for the outer scrollback.
class screen_model {
public:
    // line_feed_returns: each line feed also returns the cursor, as a
    // terminal whose driver adds a carriage return (onlcr) shows it.
    // Throws model_memory_error when the memory cannot be had.
    screen_model(
        qorvel::terminal_size size, std::size_t scrollback_limit, bool line_feed_returns = false);
    ~screen_model();
    screen_model(const screen_model&) = delete;
    screen_model& operator=(const screen_model&) = delete;

    static std::size_t memory_needed(qorvel::terminal_size size, std::size_t scrollback_limit);

    void feed(std::string_view bytes);
    qorvel::terminal_size size() const { return size_; }

    // While answering, the model's answers to queries are kept for
    // take_answers(); otherwise they are dropped.
    void set_answering(bool answering);
    std::string take_answers();

    // The lines that scrolled off the main screen, oldest first.
    const std::deque<cell_row>& scrolled_off() const { return scrolled_off_; }

    // The cell at row, column; a blank one outside the screen.
    VTermScreenCell cell(int row, int column) const;
    // Zero-based; on the last column also while a wrap is pending.
    int cursor_row() const;
    int cursor_column() const;
    // A character was just written into the last column: the next one goes
    // to the next line.
    bool pending_wrap() const { return pending_wrap_; }
    bool alternate() const { return alternate_; }
    bool cursor_visible() const { return cursor_visible_; }
    // Where the cursor stood on the main screen when the alternate one was
    // entered: where it comes back when that is left.
    int main_cursor_column() const { return main_cursor_column_; }
    // The attributes and colours later text gets, as a blank cell carries them.
    VTermScreenCell pen() const;

private:
    enum class input { ground, escape, escape_intermediate, csi, string };
    static constexpr std::size_t UNKNOWN = ~std::size_t(0);
    void take(std::string_view bytes);
    void take_escape_byte(char c);
    void finish_escape();
    void finish_csi(char final_byte);
    void erase_keeping_the_last_cell();
    void release_held();
    std::size_t next_special(std::string_view bytes, std::size_t from);
    void write_charset_glyphs(std::string_view glyphs);
    void write_in_pieces(std::string_view bytes);
    void note_damage(VTermRect rect);
    void note_cursor_moved(VTermPos pos);
    friend struct model_callbacks;

    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    VTermState* state_ = nullptr;
    qorvel::terminal_size size_;
    std::size_t scrollback_limit_;
    bool line_feed_returns_;
    std::deque<cell_row> scrolled_off_;
    bool alternate_ = false;
    bool cursor_visible_ = true;
    int main_cursor_column_ = 0;
    bool pending_wrap_ = false;
    int pending_wrap_row_ = -1;
    bool answering_ = false;
    std::string answers_;
    // The input stage's own state: the sequence it holds back until it
    // knows what to do with it, the character sets.
    input input_ = input::ground;
    std::string held_;
    std::string g0_ = "B";
    std::string g1_ = "B";
    bool shift_out_ = false;
    bool insert_mode_ = false;
    std::size_t next_shift_ = UNKNOWN;
};

/* painter.cpp */

// The SGR sequence that takes a reset pen to the cell's attributes and
// colours; empty for a default cell.
std::string pen_sequence(const VTermScreenCell& cell);

// Cells as bytes for the outer terminal: the characters of the first
// `columns` cells with their attributes and colours, trailing default blanks
// left out, the attributes reset at the start and at the end. A double-width
// character that does not fit whole is left out. Text in another character
// set goes out designated in G0, which is ASCII again at the end.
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
    // The first paint into this window: the rows are written as lines from
    // the outer cursor down, after the model's scrolled-off lines, so that
    // the outer main screen's text above the cursor goes to its scrollback
    // followed by those lines, and no blank ones; later paints just paint
    // over.
    bool with_scrollback = false;
    // Whether the outer terminal is on its alternate screen now.
    bool outer_alternate = false;
    // Shown on a spare row below the model's, if the window has one.
    std::string status;
};

// Everything needed to make the outer terminal show the model: the screen
// (main or alternate), every row that fits, the scroll region, the cursor
// (with its pending wrap), the pen and the modes. rows, when given, receives
// what each window row now shows, for paint_changes.
std::string paint_screen(const paint_request& request, std::vector<std::string>* rows = nullptr);

// Paints only the window rows whose text differs from rows (updated), then
// the cursor, the pen and the modes. For the same window and screen as the
// last paint; otherwise call paint_screen.
std::string paint_changes(const paint_request& request, std::vector<std::string>& rows);

// The outer terminal back as a shell expects it: the main screen, the
// attributes reset, the whole screen as region, the cursor shown in its
// usual shape, ASCII in G0 and G1, every key, mouse, paste and display mode
// the application changed back as it was, default tab stops if it changed
// them, the cursor at column 0 of a line of its own. cursor_column is where
// the cursor stands on the main screen, columns the window's width.
std::string restore_sequence(const terminal_modes& modes, int cursor_column, int columns);

/* mirror.cpp */

// A session whose model (with its scrollback) would take more memory than
// this has a model of only what the window shows of it (the top left part,
// as large as the window): a session's size is anybody's to set, up to
// 10000x10000, and libvterm keeps every cell.
inline constexpr std::size_t MODEL_BYTES_MAX = 64 << 20;

// The size of the model for a session's terminal shown in a window.
qorvel::terminal_size model_size_for(
    qorvel::terminal_size session, qorvel::terminal_size window, std::size_t scrollback_lines);

// Keeps an outer terminal showing a session's screen. While the outer
// window and the session's terminal have the same size and the outer
// terminal has been brought to the model's state, live output goes through
// unchanged (the outer terminal draws it faster than any copy could, and
// nothing can get lost in translation), except for queries another client
// answers; otherwise the model's rows are painted into what fits, and
// passing through resumes at the first chance.
//
// The model is the slow part (libvterm moves its whole screen for every
// line that scrolls), so while output passes through it is fed lazily: the
// bytes wait in a backlog, of which only the recent part is kept, the part
// that can still show: the lines for the screen and the scrollback (on the
// alternate screen, since it was entered), and at most a few MiB. The modes
// are scanned as bytes come.
class screen_mirror {
public:
    // onlcr: the outer terminal's driver turns a line feed into carriage
    // return and line feed (the session's own terminal does not), so the
    // model must do the same. Throws model_memory_error.
    screen_mirror(qorvel::terminal_size session, qorvel::terminal_size window,
        std::size_t scrollback_lines, bool onlcr);

    // The model starts afresh for the session's terminal of this size, at a
    // point of the transcript where the modes were at_start and pen set the
    // pen; the transcript from there follows by replay(). For a replay that
    // starts late, and for a new size (a replay at the new size is the
    // reflow a terminal does), or a new window (a model clipped to the
    // window follows it). Throws model_memory_error.
    void restart(qorvel::terminal_size session, const terminal_modes& at_start,
        std::string_view pen, std::optional<qorvel::terminal_size> window = std::nullopt);
    // The transcript before the first paint, in order and in any pieces.
    void replay(std::string_view bytes);
    // The same for a part whose queries no terminal has answered: the model
    // answers them, for take_answers().
    void replay_answering(std::string_view bytes);
    // The model's screen; on the main screen written as lines after the
    // model's scrolled-off lines, which go to the outer scrollback.
    std::string first_paint();

    // Live output; returns what to write to the outer terminal. answering
    // tells (when asked) whether this client answers the application's
    // queries (none given: it does): passed through to the outer terminal,
    // or answered by the model while painting; another client's are left
    // out.
    std::string show(std::string_view bytes, const std::function<bool()>& answering = {});
    // Output the outer terminal is not to see (the client fell far behind):
    // it only goes into the backlog; show() paints the result next.
    void skip(std::string_view bytes);

    // Output given to the outer terminal was not all written after all: the
    // next paint paints everything.
    void outer_lost_output();

    // The model's answers, for the session's input.
    std::string take_answers();
    // Whether queries were passed to the outer terminal since the last call.
    bool take_passed_queries();

    qorvel::terminal_size session_size() const { return session_; }
    // Whether a session of this size in a window of this size needs another
    // model: restart() and a replay, then repaint_after_restart().
    bool needs_restart(qorvel::terminal_size session, qorvel::terminal_size window) const;
    std::string repaint_after_restart();
    std::string window_resized(qorvel::terminal_size size);
    // "", or what the status line says when the sizes differ.
    std::string size_note() const;

    // The outer terminal back in a shell's state, the cursor at column 0.
    std::string restore();
    // Everything again, after restore() (the client was stopped a while).
    std::string repaint();

    // Most bytes kept in the backlog.
    static constexpr std::size_t BACKLOG_LIMIT = 4 << 20;

private:
    paint_request request(bool first) const;
    void note_rest(std::string_view bytes);
    std::string paint_all(bool first);
    std::string pass_through(std::string_view bytes, std::uint64_t base,
        const std::vector<query_span>& queries, bool replier);
    void start_model(const terminal_modes& modes, std::string_view pen);
    void defer(std::string_view bytes, std::vector<query_span>* queries = nullptr);
    std::uint64_t backlog_start() const;
    void trim_backlog();
    void catch_up_model();
    bool model_is_the_window() const;

    qorvel::terminal_size session_;
    qorvel::terminal_size window_;
    std::size_t scrollback_lines_;
    bool onlcr_;
    std::unique_ptr<screen_model> model_;
    terminal_modes modes_; // at the end of what came
    std::string backlog_; // came, not yet in the model
    terminal_modes backlog_modes_; // at the start of the backlog
    std::string trimmed_pen_; // the pen at the start of the backlog, once trimmed
    bool backlog_trimmed_ = false; // the model must start afresh at the backlog
    std::uint64_t answer_from_ = ~std::uint64_t(0); // the model answers from here
    std::string answers_;
    bool passed_queries_ = false;
    std::string held_out_; // an unfinished sequence kept from the outer terminal
    std::vector<std::string> rows_; // what the outer window rows show, when not in sync
    bool in_sync_ = false; // the outer terminal's state is the model's
    bool outer_alternate_ = false;
    // Painted while on the alternate screen: the outer main screen holds the
    // text it held before the first paint (unpainted), or the session's as
    // it was before (outdated), until a paint after leaving.
    bool main_unpainted_ = false;
    bool main_outdated_ = false;

    bool at_rest_ = true; // the bytes so far end between sequences and characters
};
