#include "posix/text.h"
#include "session/session.h"

#include <cstdlib>

namespace {

const char* const SIZE_VARIABLE = "QORVEL_SIZE";
const char* const IDLE_VARIABLE = "QORVEL_IDLE_LIMIT";

} // namespace

std::optional<int> parse_idle_limit(std::string_view text)
{
    auto seconds = posix::parse_bounded(text, 0, IDLE_LIMIT_MAX_SECONDS);
    if (!seconds)
        return std::nullopt;
    return static_cast<int>(*seconds);
}

// The failure lines below spell these limits out.
static_assert(MAX_WINDOW_SIDE == 10000 && IDLE_LIMIT_MAX_SECONDS == 2000000);

session_settings read_settings()
{
    session_settings settings;
    if (const char* size = std::getenv(SIZE_VARIABLE)) {
        auto parsed = parse_window_size(size);
        if (!parsed)
            fail("QORVEL_SIZE must be COLSxROWS, columns and rows each from 1 to 10000 "
                 "(such as 80x24)");
        settings.size = *parsed;
    }
    if (const char* limit = std::getenv(IDLE_VARIABLE)) {
        auto seconds = parse_idle_limit(limit);
        if (!seconds)
            fail("QORVEL_IDLE_LIMIT must be a whole number of seconds from 0 to 2000000 "
                 "(0: no limit)");
        settings.idle_limit_ms = *seconds * 1000;
    }
    // The size goes stale on the first resize, and a limit meant for this
    // session must not reach sessions started from inside it.
    (void)unsetenv(SIZE_VARIABLE);
    (void)unsetenv(IDLE_VARIABLE);
    return settings;
}
