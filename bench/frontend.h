#pragma once

// A benchmark front-end: it drives one or many sessions at once through their
// FIFOs with the client library (qorvel::output_fetch for fetches,
// qorvel::input_writer for typing), from a single thread that waits on all of
// them with ppoll(). Every wait is bounded.

#include "qorvel/client.h"

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

/* clock */

using nanos = std::int64_t;
inline constexpr nanos MS = 1000000;
inline constexpr nanos NEVER = INT64_MAX;

// Monotonic time in nanoseconds (the steady clock's).
nanos now_ns();

// A time point of the steady clock in the same nanoseconds.
nanos ns_at(qorvel::steady::time_point at);

/* event_loop.cpp */

// One party of the loop: the loop waits on its descriptor (when it has one
// open) and on its next deadline, and calls it back for either.
class client {
public:
    virtual ~client() = default;
    virtual int watched_fd() const = 0; // -1: nothing to wait on
    virtual nanos wake_at() const = 0; // NEVER: no deadline
    virtual void on_readable(nanos now) = 0;
    virtual void on_deadline(nanos now) = 0;
    virtual bool finished() const = 0;
};

// Runs the clients until every one has finished or the stop time has come.
// Returns false on the stop time.
bool run_clients(const std::vector<client*>& clients, nanos stop_at);

/* fetch.cpp */

using fetch_step = qorvel::output_fetch::step;

// Longest a fetch may take: the relay answers an idle fetch after about ten
// seconds, so anything beyond twelve is a fault.
inline constexpr nanos FETCH_LIMIT = std::chrono::nanoseconds(qorvel::FETCH_LIMIT).count();

// When the open fetch has to have ended.
nanos fetch_deadline(const qorvel::output_fetch& fetch);

// One fetch with its deadline, for bench/run: the batch of session id (a path
// without the "_out") on standard output. Status 0 for a batch, 1 when the
// session is gone or the limit passed.
int fetch_once(const std::string& id, double limit_seconds);

/* counters shared by the clients */

struct tally {
    std::vector<double> round_trips_ms;
    std::uint64_t bytes_expected = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t fetches = 0;
    std::uint64_t full_batches = 0;
    std::uint64_t empty_batches = 0;
    std::uint64_t errors = 0;
    std::uint64_t unexpected_lines = 0;
    std::uint64_t unfinished = 0;
    std::vector<std::string> first_errors;

    void error(const std::string& what);
};

/* round_trip_client.cpp */

struct round_trip_plan {
    nanos load_until = 0; // no new line after this
    int samples = 0; // 0: no limit but load_until
    nanos think_max = 20 * MS; // pause before each line: uniform in [0, think_max)
    nanos collect_for = 0; // how long to go on fetching what is still owed
};

// Types one short line into a session of cat, fetches until the echo is
// back, notes the time that took, pauses, and again. Each line comes back
// twice (the terminal's echo, then cat's copy); at the end the client fetches
// until every byte it is owed has come, and counts what did not.
class round_trip_client : public client {
public:
    round_trip_client(int number, const std::string& dir, const std::string& id,
        const round_trip_plan& plan, tally& counts);
    int watched_fd() const override;
    nanos wake_at() const override;
    void on_readable(nanos now) override;
    void on_deadline(nanos now) override;
    bool finished() const override { return phase_ == phase::done; }

private:
    enum class phase { thinking, awaiting_echo, collecting, done };
    void send_line(nanos now);
    void start_fetch();
    void batch_ended(nanos now);
    void take_lines(nanos now);
    void finish();

    int number_;
    qorvel::session_paths paths_;
    round_trip_plan plan_;
    tally& counts_;
    std::optional<qorvel::input_writer> input_;
    qorvel::output_fetch fetch_;
    std::mt19937_64 random_;
    phase phase_ = phase::thinking;
    nanos next_line_at_ = 0;
    nanos collect_until_ = 0;
    int sent_ = 0;
    std::string awaited_;
    nanos sent_at_ = 0;
    bool echo_seen_ = false;
    std::string pending_;
    std::map<std::string, int> owed_; // line -> copies still to come
    std::uint64_t expected_ = 0, received_ = 0, batch_bytes_ = 0;
};

/* drain_client.cpp */

// Fetches as fast as the protocol allows until `expected` has come whole and
// unchanged; notes the time from the first fetch to the last byte.
class drain_client : public client {
public:
    drain_client(
        const std::string& dir, const std::string& id, const std::string& expected, tally& counts);
    int watched_fd() const override { return fetch_.active() ? fetch_.fd() : -1; }
    nanos wake_at() const override;
    void on_readable(nanos now) override;
    void on_deadline(nanos now) override;
    bool finished() const override { return done_; }
    double bytes_per_second() const;
    bool intact() const { return received_ == expected_; }

private:
    std::string out_path_;
    const std::string& expected_;
    tally& counts_;
    qorvel::output_fetch fetch_;
    std::string received_;
    std::size_t batch_start_ = 0;
    nanos first_at_ = 0, last_at_ = 0;
    bool done_ = false;
};

/* idle_client.cpp */

// Keeps an idle session fetched: a new fetch `gap` after each one returns
// (gap 0: a fetch is always pending), until `until`.
class idle_client : public client {
public:
    idle_client(
        const std::string& dir, const std::string& id, nanos gap, nanos until, tally& counts);
    int watched_fd() const override { return fetch_.active() ? fetch_.fd() : -1; }
    nanos wake_at() const override;
    void on_readable(nanos now) override;
    void on_deadline(nanos now) override;
    bool finished() const override { return done_; }

private:
    std::string out_path_;
    nanos gap_, until_;
    tally& counts_;
    qorvel::output_fetch fetch_;
    std::string sink_;
    nanos next_fetch_at_ = 0;
    bool done_ = false;
};

/* report.cpp */

// Nearest-rank percentile (0 < p <= 100) of the values; 0 when there are none.
double percentile(std::vector<double> values, double p);

// Prints the tally as "key value" lines on standard output.
void print_tally(const tally& counts);
