#pragma once

// What the screen layer's tests share: a model's rows as text, and the check
// that a paint shown in a second model (standing for the outer terminal)
// shows the first one's screen.

#include "screen.h"

#include <gtest/gtest.h>

// The text of a model row, trailing blanks cut.
inline std::string row_text(const screen_model& model, int row)
{
    std::string text;
    for (int column = 0; column < model.size().columns; ++column) {
        VTermScreenCell cell = model.cell(row, column);
        if (cell.chars[0] == static_cast<std::uint32_t>(-1))
            continue; // the right half of a wide character
        text += cell.chars[0] ? static_cast<char>(cell.chars[0] < 0x80 ? cell.chars[0] : '?') : ' ';
    }
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Replays painter output into a second model, as an outer terminal would
// show it.
inline void expect_same_screen(const screen_model& expected, const screen_model& shown)
{
    for (int row = 0; row < expected.size().rows; ++row)
        EXPECT_EQ(row_text(expected, row), row_text(shown, row)) << "row " << row;
    EXPECT_EQ(expected.cursor_row(), shown.cursor_row());
    EXPECT_EQ(expected.cursor_column(), shown.cursor_column());
}
