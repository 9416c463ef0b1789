/*
 * Alternates between waiting for a start time and holding one fetch open. on_deadline starts the
 * fetches and ends the client; on_readable gathers a batch and sets the next start time.
 */
#include "frontend.h"

#include <algorithm>
#include <cerrno>

idle_client::idle_client(
    const std::string& dir, const std::string& id, nanos gap, nanos until, tally& counts)
    : out_path_(qorvel::session_paths(dir + "/" + id).out)
    , gap_(gap)
    , until_(until)
    , counts_(counts)
    , fetch_(qorvel::session_paths(dir + "/" + id))
{
    next_fetch_at_ = now_ns();
}

nanos idle_client::wake_at() const
{
    if (fetch_.active())
        return std::min(until_, fetch_deadline(fetch_));
    return std::min(until_, next_fetch_at_);
}

void idle_client::on_readable(nanos now)
{
    fetch_step step = fetch_.collect(sink_);
    if (step == fetch_step::more)
        return;
    if (step == fetch_step::failed)
        counts_.error(out_path_ + ": read failed");
    ++counts_.fetches;
    counts_.empty_batches += sink_.empty();
    counts_.bytes_received += sink_.size();
    sink_.clear();
    next_fetch_at_ = now + gap_;
    // With no gap the next fetch starts here, without another pass through the loop, or the client
    // ends if its time is up.
    if (gap_ == 0)
        on_deadline(now);
}

void idle_client::on_deadline(nanos now)
{
    if (now >= until_) {
        fetch_.stop();
        done_ = true;
        return;
    }
    if (fetch_.active()) {
        if (now >= fetch_deadline(fetch_)) {
            counts_.error(out_path_ + ": a fetch took more than twelve seconds");
            fetch_.stop();
            // The start time is already due, so wake_at has the loop call again at once and that
            // call opens the new fetch.
            next_fetch_at_ = now;
        }
        return;
    }
    if (now >= next_fetch_at_ && !fetch_.start()) {
        counts_.error(out_path_ + ": the session has ended");
        done_ = true;
    }
}
