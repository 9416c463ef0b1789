/*
 * Small helpers for timing a fetch, running a single one to stdout, and counting errors.
 */
#include "frontend.h"

#include <cstdio>

nanos fetch_deadline(const qorvel::output_fetch& fetch)
{
    return ns_at(fetch.started_at()) + FETCH_LIMIT;
}

int fetch_once(const std::string& id, double limit_seconds)
{
    auto limit = std::chrono::duration_cast<qorvel::milliseconds>(
        std::chrono::duration<double>(limit_seconds));
    qorvel::fetch_result got = qorvel::fetch_batch(qorvel::session_paths(id), limit);
    std::fwrite(got.bytes.data(), 1, got.bytes.size(), stdout);
    // The bytes are written whatever the status; only the exit code tells a batch from the rest.
    return got.status == qorvel::fetch_status::batch ? 0 : 1;
}

void tally::error(const std::string& what)
{
    ++errors;
    // Every error is counted, but only ten texts are kept.
    if (first_errors.size() < 10)
        first_errors.push_back(what);
}
