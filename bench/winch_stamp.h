#pragma once

// What bench_winch_app reports for each SIGWINCH it takes.

#include <cstdint>

struct winch_stamp {
    std::int64_t at_ns = 0; // CLOCK_MONOTONIC when the handler ran; 0: ready
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
    std::uint32_t padding = 0;
};
