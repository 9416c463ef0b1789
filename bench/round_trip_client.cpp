/*
 * Plays a user at a terminal: think, type a line, fetch until its echo is back, think again. The
 * loop drives it through on_deadline, which types lines and enforces limits, and on_readable,
 * which takes in output; phase_ decides what either does next. Lines still owed are tracked in
 * owed_ and settled in the collecting phase, so a late second copy does not hold up the typing.
 */
#include "frontend.h"

#include <algorithm>
#include <cerrno>

namespace {

// A line whose echo has not come back by then is counted as an error.
constexpr nanos ECHO_LIMIT = 15000 * MS;

} // namespace

// The number is mixed into the seed so that clients built at nearly the same moment pause
// differently. think_max must be at least 1, or the range of the pause would be empty. A client
// whose input cannot be opened is done from the start.
round_trip_client::round_trip_client(int number, const std::string& dir, const std::string& id,
    const round_trip_plan& plan, tally& counts)
    : number_(number)
    , paths_(dir + "/" + id)
    , plan_(plan)
    , counts_(counts)
    , fetch_(paths_)
    , random_(static_cast<std::uint64_t>(now_ns())
          ^ static_cast<std::uint64_t>(number) * 0x9e3779b97f4a7c15ULL)
{
    try {
        input_.emplace(paths_);
    } catch (const qorvel::client_error& e) {
        counts_.error(e.what());
        phase_ = phase::done;
        return;
    }
    // Spread the first lines over a think time, as later ones are.
    next_line_at_ = now_ns()
        + static_cast<nanos>(std::uniform_int_distribution<nanos>(0, plan_.think_max - 1)(random_));
}

int round_trip_client::watched_fd() const
{
    return fetch_.active() ? fetch_.fd() : -1;
}

// No fetch is open while thinking, so the next line is the one thing to wait for then.
nanos round_trip_client::wake_at() const
{
    nanos fetch_limit = fetch_.active() ? fetch_deadline(fetch_) : NEVER;
    switch (phase_) {
    case phase::thinking:
        return next_line_at_;
    case phase::awaiting_echo:
        return std::min(fetch_limit, sent_at_ + ECHO_LIMIT);
    case phase::collecting:
        return std::min(fetch_limit, collect_until_);
    case phase::done:
        break;
    }
    return NEVER;
}

void round_trip_client::send_line(nanos now)
{
    std::string line = "rt " + std::to_string(number_) + " " + std::to_string(sent_) + "\n";
    // A line far below the FIFO's room: it goes in whole at once, or the
    // session is in trouble.
    input_->queue(line);
    if (!input_->flush() || input_->has_pending()) {
        counts_.error(paths_.in + ": line not taken whole");
        finish();
        return;
    }
    // The counts change only once the line is in, so a refused line is never owed. "rt 3 0" with
    // its newline is 7 bytes and adds 14 to what is expected.
    ++sent_;
    owed_[line] += 2; // the echo and cat's copy
    expected_ += 2 * line.size();
    counts_.bytes_expected += 2 * line.size();
    awaited_ = line;
    sent_at_ = now;
    echo_seen_ = false;
    phase_ = phase::awaiting_echo;
    start_fetch();
}

void round_trip_client::start_fetch()
{
    batch_bytes_ = 0;
    if (!fetch_.start()) {
        counts_.error(paths_.out + ": the session has ended");
        finish();
    }
}

void round_trip_client::take_lines(nanos now)
{
    // A batch may end inside a line; the rest stays in pending_ until a later read completes it.
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        auto owed = owed_.find(line);
        if (owed == owed_.end()) {
            ++counts_.unexpected_lines;
            counts_.error(paths_.out + ": unexpected line");
            continue;
        }
        // Dropping the entry at zero makes a third copy an unexpected line, and leaves owed_ empty
        // when nothing is missing.
        if (--owed->second == 0)
            owed_.erase(owed);
        // The first copy stops the clock. The second, or a line from before a timeout, is taken
        // off owed_ without a sample.
        if (phase_ == phase::awaiting_echo && !echo_seen_ && line == awaited_) {
            echo_seen_ = true;
            counts_.round_trips_ms.push_back(static_cast<double>(now - sent_at_) / MS);
        }
    }
}

void round_trip_client::on_readable(nanos now)
{
    std::size_t before = pending_.size();
    fetch_step step = fetch_.collect(pending_);
    std::size_t got = pending_.size() - before;
    received_ += got;
    batch_bytes_ += got;
    counts_.bytes_received += got;
    take_lines(now);
    if (step == fetch_step::more)
        return;
    if (step == fetch_step::failed)
        counts_.error(paths_.out + ": read failed");
    ++counts_.fetches;
    counts_.empty_batches += batch_bytes_ == 0;
    counts_.full_batches += batch_bytes_ == 1000;
    batch_ended(now);
}

void round_trip_client::batch_ended(nanos now)
{
    // The echo ends the wait, but only once its batch is complete. If cat's copy was not in it, a
    // later fetch brings it.
    if (phase_ == phase::awaiting_echo && echo_seen_) {
        phase_ = phase::thinking;
        next_line_at_ = now
            + static_cast<nanos>(
                std::uniform_int_distribution<nanos>(0, plan_.think_max - 1)(random_));
    } else if (phase_ == phase::collecting && received_ >= expected_) {
        finish();
    } else {
        start_fetch();
    }
}

void round_trip_client::on_deadline(nanos now)
{
    if (phase_ == phase::thinking) {
        bool enough = plan_.samples > 0 && sent_ >= plan_.samples;
        if (now < plan_.load_until && !enough) {
            send_line(now);
            return;
        }
        // No more lines are typed from here on, so expected_ is final and received_ can be
        // measured against it.
        phase_ = phase::collecting;
        collect_until_ = now + plan_.collect_for;
        if (received_ >= expected_)
            finish();
        else
            start_fetch();
        return;
    }
    if (fetch_.active() && now >= fetch_deadline(fetch_)) {
        counts_.error(paths_.out + ": a fetch took more than twelve seconds");
        fetch_.stop();
        // This may finish the client when the session is gone; the phase is then done and neither
        // test below applies.
        start_fetch();
    }
    if (phase_ == phase::awaiting_echo && now >= sent_at_ + ECHO_LIMIT) {
        counts_.error(paths_.out + ": no echo within fifteen seconds");
        fetch_.stop();
        phase_ = phase::thinking;
        // The next line is due at once, with no pause. The lost line stays in owed_ and its bytes
        // in expected_, so it can still be collected at the end.
        next_line_at_ = now;
    } else if (phase_ == phase::collecting && now >= collect_until_) {
        finish();
    }
}

void round_trip_client::finish()
{
    fetch_.stop();
    // Unexpected bytes also count as received, so the total can be reached while a line is
    // missing; owed_ shows that case. This adds one per client, however many lines are missing.
    if (received_ < expected_ || !owed_.empty())
        ++counts_.unfinished;
    phase_ = phase::done;
}
