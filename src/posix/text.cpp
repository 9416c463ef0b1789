#include "posix/text.h"

namespace posix {

std::string printable(std::string_view text)
{
    std::string shown(text);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

std::optional<unsigned long> parse_decimal(std::string_view text, unsigned long max)
{
    std::size_t max_digits = std::to_string(max).size();
    if (text.empty() || text.size() > max_digits)
        return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > max)
        return std::nullopt;
    return value;
}

} // namespace posix
