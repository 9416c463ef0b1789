/*
 * Makes text fit for one line and reads bounded decimal numbers, byte by byte and without regard
 * to the locale.
 */
#include "posix/text.h"

namespace qorvel::posix {

std::string printable(std::string_view text)
{
    std::string shown(text);
    // Where char is signed, a UTF-8 byte such as 0xc3 is negative; without the cast it would
    // compare below 0x20 and be replaced.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

std::optional<unsigned> parse_bounded(std::string_view digits, unsigned low, unsigned high)
{
    if (digits.empty())
        return std::nullopt;
    unsigned long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > high)
            return std::nullopt; // also keeps the sum from overflowing
    }
    if (value < low)
        return std::nullopt;
    return static_cast<unsigned>(value);
}

} // namespace qorvel::posix
