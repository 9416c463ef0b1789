#pragma once

// Names as they can stand in a one-line message.

#include <optional>
#include <string>
#include <string_view>

namespace qorvel::posix {

// text with every control character (below 0x20, and DEL) shown as '?', so
// that a name cannot break a line or drive the terminal that shows it.
std::string printable(std::string_view text);

// A decimal number from low to high: digits only (leading zeros allowed), no
// sign, no spaces, nothing after it.
std::optional<unsigned> parse_bounded(std::string_view digits, unsigned low, unsigned high);

} // namespace qorvel::posix
