/*
 * Gathers bytes in line_ across calls of feed() and parses each line at its newline; overlong_
 * marks one to discard.
 */
#include "session/session.h"

std::optional<qorvel::terminal_size> control_parser::feed(std::string_view bytes)
{
    std::optional<qorvel::terminal_size> asked;
    for (char c : bytes) {
        if (c == '\n') {
            if (auto size = finish_line())
                asked = size;
            continue;
        }
        if (overlong_)
            continue; // dropped whole, up to its newline
        // The added 1 counts the newline, so a line and its newline fit in CONTROL_LINE_MAX bytes.
        if (line_.size() + 1 >= qorvel::CONTROL_LINE_MAX) {
            overlong_ = true;
            line_.clear();
            continue;
        }
        line_.push_back(c);
    }
    return asked;
}

std::optional<qorvel::terminal_size> control_parser::finish_line()
{
    std::string line;
    line.swap(line_);
    bool dropped = overlong_;
    overlong_ = false;
    if (dropped)
        return std::nullopt;
    return qorvel::parse_size_line(line);
}
