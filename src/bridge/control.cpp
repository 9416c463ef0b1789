/*
 * Turns control bytes, cut at any point, into window sizes. feed() gathers a line up to its
 * newline and finish_line() judges it; the partial line and its overlong mark carry over between
 * calls.
 */
#include "bridge/bridge.h"

namespace {

constexpr std::string_view SIZE_COMMAND = "size ";

} // namespace

std::optional<window_size> control_parser::feed(std::string_view bytes)
{
    std::optional<window_size> asked;
    for (char c : bytes) {
        if (c == '\n') {
            if (auto size = finish_line())
                asked = size;
            continue;
        }
        if (overlong_)
            continue; // dropped whole, up to its newline
        // At most CONTROL_LINE_MAX - 1 characters are held; one more discards the line.
        if (line_.size() + 1 >= CONTROL_LINE_MAX) {
            overlong_ = true;
            line_.clear();
            continue;
        }
        line_.push_back(c);
    }
    return asked;
}

std::optional<window_size> control_parser::finish_line()
{
    std::string line;
    line.swap(line_);
    bool dropped = overlong_;
    overlong_ = false;
    if (dropped || line.compare(0, SIZE_COMMAND.size(), SIZE_COMMAND) != 0)
        return std::nullopt;
    return parse_window_size(std::string_view(line).substr(SIZE_COMMAND.size()));
}
