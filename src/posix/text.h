#pragma once

// Names as they can stand in a one-line message.

#include <optional>
#include <string>
#include <string_view>

namespace posix {

// text with every control character (below 0x20, and DEL) shown as '?', so
// that a name cannot break a line or drive the terminal that shows it.
std::string printable(std::string_view text);

// text as a decimal number from 0 to max: digits only, none around them, and
// no more of them than max has (so leading zeros cannot make it longer).
std::optional<unsigned long> parse_decimal(std::string_view text, unsigned long max);

} // namespace posix
