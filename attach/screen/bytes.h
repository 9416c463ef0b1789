#pragma once

// The control bytes the screen layer looks for and writes, and the UTF-8
// encoding of a cell's code points: shared by the model, the modes' scanner
// and the painter, inside this layer only.

#include <cstdint>
#include <cstring>
#include <string>

namespace screen_bytes {

constexpr char ESC = 0x1b;
constexpr char BEL = 0x07;
constexpr char CAN = 0x18;
constexpr char SUB = 0x1a;
constexpr char SO = 0x0e;
constexpr char SI = 0x0f;

// The first shift (SO or SI) in [from, end), or end.
inline const char* find_shift(const char* from, const char* end)
{
    const void* so = std::memchr(from, SO, static_cast<std::size_t>(end - from));
    const char* limit = so ? static_cast<const char*>(so) : end;
    const void* si = std::memchr(from, SI, static_cast<std::size_t>(limit - from));
    return si ? static_cast<const char*>(si) : limit;
}

inline void append_utf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

} // namespace screen_bytes
