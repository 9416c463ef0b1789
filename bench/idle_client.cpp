#include "frontend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

idle_client::idle_client(
    const std::string& dir, const std::string& id, nanos gap, nanos until, tally& counts)
    : out_path_(dir + "/" + id + "_out")
    , gap_(gap)
    , until_(until)
    , counts_(counts)
{
    next_fetch_at_ = now_ns();
}

nanos idle_client::wake_at() const
{
    if (fetch_.active())
        return std::min(until_, fetch_.started_at() + FETCH_LIMIT);
    return std::min(until_, next_fetch_at_);
}

void idle_client::on_readable(nanos now)
{
    fetch::step step = fetch_.take(sink_);
    if (step == fetch::step::more)
        return;
    if (step == fetch::step::failed)
        counts_.error(out_path_ + ": read failed");
    ++counts_.fetches;
    counts_.empty_batches += sink_.empty();
    counts_.bytes_received += sink_.size();
    sink_.clear();
    next_fetch_at_ = now + gap_;
    if (gap_ == 0)
        on_deadline(now);
}

void idle_client::on_deadline(nanos now)
{
    if (now >= until_) {
        fetch_.abandon();
        done_ = true;
        return;
    }
    if (fetch_.active()) {
        if (now >= fetch_.started_at() + FETCH_LIMIT) {
            counts_.error(out_path_ + ": a fetch took more than twelve seconds");
            fetch_.abandon();
            next_fetch_at_ = now;
        }
        return;
    }
    if (now >= next_fetch_at_ && !fetch_.start(out_path_, now)) {
        counts_.error(out_path_ + ": " + std::strerror(errno));
        done_ = true;
    }
}
