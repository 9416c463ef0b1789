// bench_frontend: the front-end side of the benchmarks.
//
//   bench_frontend round-trip --dir D --prefix P --count N (--seconds S | --samples K)
//                             [--think-ms T]
//   bench_frontend drain      --dir D --prefix P --count N --expect FILE
//   bench_frontend idle       --dir D --prefix P --count N --seconds S --gap-ms G
//   bench_frontend fetch      ID SECONDS
//   bench_frontend resize     --dir D --prefix P --samples K --expect STAMPS
//   bench_frontend follow     --dir D --prefix P --expect FILE
//
// Sessions are P0 .. P(N-1) in directory D (resize, follow: P0 alone),
// already running. Results are "key value" lines on standard output; the
// status is 0 when every session was served without an error, 1 otherwise, 2
// on a usage error. fetch is one
// fetch of session ID (a path) within SECONDS; the batch goes to standard
// output, and the status is 1 when none came.

#include "frontend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/resource.h>
#include <thread>

namespace {

struct options {
    std::string mode, dir, prefix, expect;
    int count = 1;
    double seconds = 0;
    int samples = 0;
    int think_ms = 20;
    int gap_ms = 0;
};

[[noreturn]] void usage()
{
    std::fputs(
        "usage: bench_frontend round-trip|drain|idle --dir D --prefix P --count N "
        "[--seconds S] [--samples K] [--think-ms T] [--gap-ms G] [--expect FILE]\n"
        "       bench_frontend fetch ID SECONDS\n"
        "       bench_frontend resize|follow --dir D --prefix P [--samples K] --expect FILE\n",
        stderr);
    std::exit(2);
}

options parse(int argc, char* argv[])
{
    if (argc < 2)
        usage();
    options o;
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--dir")
            o.dir = value;
        else if (key == "--prefix")
            o.prefix = value;
        else if (key == "--expect")
            o.expect = value;
        else if (key == "--count")
            o.count = std::atoi(value);
        else if (key == "--seconds")
            o.seconds = std::atof(value);
        else if (key == "--samples")
            o.samples = std::atoi(value);
        else if (key == "--think-ms")
            o.think_ms = std::atoi(value);
        else if (key == "--gap-ms")
            o.gap_ms = std::atoi(value);
        else
            usage();
    }
    if (argc % 2 != 0 || o.dir.empty() || o.count < 1 || o.think_ms < 1)
        usage();
    return o;
}

// Hundreds of sessions hold two descriptors each.
void raise_descriptor_limit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string session_id(const options& o, int i)
{
    return o.prefix + std::to_string(i);
}

nanos seconds(double s)
{
    return static_cast<nanos>(s * 1e9);
}

int finish(const tally& counts, bool in_time)
{
    print_tally(counts);
    std::printf("in_time %d\n", in_time ? 1 : 0);
    return counts.errors == 0 && counts.unfinished == 0 && in_time ? 0 : 1;
}

template <typename T> std::vector<client*> pointers(std::vector<std::unique_ptr<T>>& owned)
{
    std::vector<client*> plain;
    for (auto& c : owned)
        plain.push_back(c.get());
    return plain;
}

// Sessions per thread of the front-end: ppoll() and the loop's scans cost
// time in proportion to the descriptors watched, and one thread for a
// thousand sessions would make its own delay part of every round trip.
constexpr int SESSIONS_PER_THREAD = 100;

void merge_into(tally& total, const tally& part)
{
    total.round_trips_ms.insert(
        total.round_trips_ms.end(), part.round_trips_ms.begin(), part.round_trips_ms.end());
    total.bytes_expected += part.bytes_expected;
    total.bytes_received += part.bytes_received;
    total.fetches += part.fetches;
    total.full_batches += part.full_batches;
    total.empty_batches += part.empty_batches;
    total.errors += part.errors;
    total.unexpected_lines += part.unexpected_lines;
    total.unfinished += part.unfinished;
    for (const auto& what : part.first_errors)
        if (total.first_errors.size() < 10)
            total.first_errors.push_back(what);
}

int run_round_trips(const options& o)
{
    nanos start = now_ns();
    round_trip_plan plan;
    plan.samples = o.samples;
    plan.load_until = start + (o.samples > 0 ? seconds(120) : seconds(o.seconds));
    plan.think_max = o.think_ms * MS;
    plan.collect_for = seconds(12);
    int threads = (o.count + SESSIONS_PER_THREAD - 1) / SESSIONS_PER_THREAD;
    std::vector<tally> parts(static_cast<std::size_t>(threads));
    std::vector<std::vector<std::unique_ptr<round_trip_client>>> groups(parts.size());
    for (int i = 0; i < o.count; ++i) {
        auto group = static_cast<std::size_t>(i % threads);
        groups[group].push_back(
            std::make_unique<round_trip_client>(i, o.dir, session_id(o, i), plan, parts[group]));
    }
    std::vector<char> in_time(parts.size(), 0);
    {
        std::vector<std::jthread> running;
        for (std::size_t g = 0; g < groups.size(); ++g)
            running.emplace_back([&, g] {
                in_time[g] = run_clients(pointers(groups[g]), plan.load_until + seconds(30));
            });
    }
    tally counts;
    for (const auto& part : parts)
        merge_into(counts, part);
    std::printf("elapsed_s %.3f\n", static_cast<double>(now_ns() - start) / 1e9);
    std::printf("threads %d\n", threads);
    return finish(counts, std::all_of(in_time.begin(), in_time.end(), [](char ok) { return ok; }));
}

std::string whole_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "bench_frontend: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return { (std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>() };
}

int run_drains(const options& o)
{
    const std::string expected = whole_file(o.expect);
    tally counts;
    std::vector<std::unique_ptr<drain_client>> clients;
    for (int i = 0; i < o.count; ++i)
        clients.push_back(
            std::make_unique<drain_client>(o.dir, session_id(o, i), expected, counts));
    // The protocol's pace is 50 000 bytes a second; allow for a third of it.
    nanos limit = seconds(static_cast<double>(expected.size()) / 16000.0 + 20);
    bool in_time = run_clients(pointers(clients), now_ns() + limit);
    for (const auto& c : clients)
        std::printf(
            "drain_bytes_per_s %.1f intact %d\n", c->bytes_per_second(), c->intact() ? 1 : 0);
    return finish(counts, in_time);
}

int run_idle(const options& o)
{
    tally counts;
    nanos until = now_ns() + seconds(o.seconds);
    std::vector<std::unique_ptr<idle_client>> clients;
    for (int i = 0; i < o.count; ++i)
        clients.push_back(
            std::make_unique<idle_client>(o.dir, session_id(o, i), o.gap_ms * MS, until, counts));
    bool in_time = run_clients(pointers(clients), until + seconds(5));
    return finish(counts, in_time);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 4 && std::strcmp(argv[1], "fetch") == 0)
        return fetch_once(argv[2], std::atof(argv[3]));
    options o = parse(argc, argv);
    raise_descriptor_limit();
    if (o.mode == "round-trip" && (o.samples > 0 || o.seconds > 0))
        return run_round_trips(o);
    if (o.mode == "drain" && !o.expect.empty())
        return run_drains(o);
    if (o.mode == "idle" && o.seconds > 0)
        return run_idle(o);
    std::string first = o.dir + "/" + session_id(o, 0);
    if (o.mode == "resize" && o.samples > 0 && !o.expect.empty())
        return run_resizes(first, o.expect, o.samples);
    if (o.mode == "follow" && !o.expect.empty())
        return run_follow(first, whole_file(o.expect));
    usage();
}
