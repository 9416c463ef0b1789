/*
 * Turns four environment variables into the settings a session starts with. An unset variable
 * leaves the default of session_settings in place; one that is set, even to nothing, must pass its
 * parser or fail() ends the start. All four are removed after reading, so a second call in the
 * same process would return plain defaults.
 */
#include "session/session.h"

#include <cstdlib>

// The failure lines below spell these names and limits out.
static_assert(std::string_view(qorvel::SIZE_VARIABLE) == "QORVEL_SIZE");
static_assert(std::string_view(qorvel::IDLE_LIMIT_VARIABLE) == "QORVEL_IDLE_LIMIT");
static_assert(qorvel::SIZE_SIDE_MIN == 1 && qorvel::SIZE_SIDE_MAX == 10000);
static_assert(qorvel::IDLE_LIMIT_MIN_SECONDS == 0 && qorvel::IDLE_LIMIT_MAX_SECONDS == 2000000);
static_assert(std::string_view(qorvel::BUF_LIMIT_VARIABLE) == "QORVEL_BUF_LIMIT");
// The ULL matters: 1024 << 30 is 2^40, which overflows a 32-bit int.
static_assert(qorvel::BUF_LIMIT_MIN == 1 << 20 && qorvel::BUF_LIMIT_MAX == 1024ULL << 30);
static_assert(std::string_view(qorvel::TIMING_VARIABLE) == "QORVEL_TIMING");
static_assert(qorvel::TIMING_VALUES[0] == "0" && qorvel::TIMING_VALUES[1] == "1");

session_settings read_settings()
{
    session_settings settings;
    if (const char* size = std::getenv(qorvel::SIZE_VARIABLE)) {
        auto parsed = qorvel::parse_size(size);
        if (!parsed)
            fail("QORVEL_SIZE must be COLSxROWS, columns and rows each from 1 to 10000 "
                 "(such as 80x24)");
        settings.size = *parsed;
    }
    if (const char* limit = std::getenv(qorvel::IDLE_LIMIT_VARIABLE)) {
        auto seconds = qorvel::parse_idle_limit(limit);
        if (!seconds)
            fail("QORVEL_IDLE_LIMIT must be a whole number of seconds from 0 to 2000000 "
                 "(0: no limit)");
        // The largest limit, 2000000 s, becomes 2000000000 ms, still below the 2147483647 a 32-bit
        // int can hold; raising the maximum needs this checked again.
        settings.idle_limit_ms = *seconds * 1000;
    }
    if (const char* limit = std::getenv(qorvel::BUF_LIMIT_VARIABLE)) {
        auto bytes = qorvel::parse_buf_limit(limit);
        if (!bytes)
            fail("QORVEL_BUF_LIMIT must be a size from 1M to 1024G in bytes or with K, M or G "
                 "(binary), or 0 for no limit");
        // 0 means unbounded: create_buffer_file checks for bounded-transcript support only above
        // 0.
        settings.buf_limit = *bytes;
    }
    if (const char* timing = std::getenv(qorvel::TIMING_VARIABLE)) {
        auto on = qorvel::parse_timing_setting(timing);
        // Tests whether the text was valid, not whether timing is on: "0" passes here and yields
        // false below.
        if (!on)
            fail("QORVEL_TIMING must be 1 (keep <id>_time) or 0");
        settings.timing = *on;
    }
    // The size goes stale on the first resize, and a limit meant for this
    // session must not reach sessions started from inside it.
    (void)unsetenv(qorvel::SIZE_VARIABLE);
    (void)unsetenv(qorvel::IDLE_LIMIT_VARIABLE);
    (void)unsetenv(qorvel::BUF_LIMIT_VARIABLE);
    (void)unsetenv(qorvel::TIMING_VARIABLE);
    return settings;
}
