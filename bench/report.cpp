/*
 * Turns a tally into the lines a benchmark prints, with the round-trip times summed up by
 * nearest-rank percentiles.
 */
#include "frontend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The values come by copy, so sorting leaves the caller's order alone.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Ranks count from 1: of 10 values, p = 95 gives ceil(9.5) = 10, the largest, at index 9. The
    // clamp below keeps the index inside the vector.
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void print_tally(const tally& counts)
{
    const auto& trips = counts.round_trips_ms;
    std::printf("samples %zu\n", trips.size());
    std::printf("rtt_p50_ms %.3f\n", percentile(trips, 50));
    std::printf("rtt_p95_ms %.3f\n", percentile(trips, 95));
    std::printf("rtt_max_ms %.3f\n", percentile(trips, 100));
    std::printf("bytes_expected %llu\n", static_cast<unsigned long long>(counts.bytes_expected));
    std::printf("bytes_received %llu\n", static_cast<unsigned long long>(counts.bytes_received));
    // Both counts are unsigned, so a plain difference would wrap when more came than was expected.
    // An idle run expects 0 bytes, and whatever it receives gives a loss of 0.
    std::uint64_t lost = counts.bytes_expected > counts.bytes_received
        ? counts.bytes_expected - counts.bytes_received
        : 0;
    std::printf("bytes_lost %llu\n", static_cast<unsigned long long>(lost));
    std::printf("fetches %llu\n", static_cast<unsigned long long>(counts.fetches));
    std::printf("full_batches %llu\n", static_cast<unsigned long long>(counts.full_batches));
    std::printf("empty_batches %llu\n", static_cast<unsigned long long>(counts.empty_batches));
    std::printf(
        "unexpected_lines %llu\n", static_cast<unsigned long long>(counts.unexpected_lines));
    std::printf("unfinished %llu\n", static_cast<unsigned long long>(counts.unfinished));
    std::printf("errors %llu\n", static_cast<unsigned long long>(counts.errors));
    for (const auto& what : counts.first_errors)
        std::printf("error %s\n", what.c_str());
}
