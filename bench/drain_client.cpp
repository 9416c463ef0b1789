/*
 * Fetches a session's output batch by batch, compares it with the expected bytes and adds the
 * results to a shared tally. The constructor starts the first fetch; on_readable() collects and
 * starts the next, until everything has come, a batch is empty or a fetch can't start.
 * on_deadline() gives up on a slow one.
 */
#include "frontend.h"

#include <cerrno>

drain_client::drain_client(
    const std::string& dir, const std::string& id, const std::string& expected, tally& counts)
    : out_path_(qorvel::session_paths(dir + "/" + id).out)
    , expected_(expected)
    , counts_(counts)
    , fetch_(qorvel::session_paths(dir + "/" + id))
{
    counts_.bytes_expected += expected_.size();
    first_at_ = now_ns();
    if (!fetch_.start()) {
        counts_.error(out_path_ + ": the session has ended");
        done_ = true;
    }
}

nanos drain_client::wake_at() const
{
    return fetch_.active() ? fetch_deadline(fetch_) : NEVER;
}

void drain_client::on_readable(nanos now)
{
    std::size_t before = received_.size();
    fetch_step step = fetch_.collect(received_);
    counts_.bytes_received += received_.size() - before;
    if (step == fetch_step::more)
        return;
    if (step == fetch_step::failed)
        counts_.error(out_path_ + ": read failed");
    // A batch may arrive over several calls, so its size is counted from where the last one ended.
    // Batches of 1000, 1000 and 500 bytes make three fetches, two of them full.
    std::size_t batch = received_.size() - batch_start_;
    ++counts_.fetches;
    counts_.full_batches += batch == 1000;
    counts_.empty_batches += batch == 0;
    batch_start_ = received_.size();
    if (received_.size() >= expected_.size() || batch == 0) {
        // All there, or the session has nothing more: an empty batch only
        // comes after ten seconds without output.
        last_at_ = now;
        done_ = true;
        // Compares the whole contents, so missing, extra and altered bytes all count as one error.
        if (received_ != expected_)
            counts_.error(out_path_ + ": the fetched bytes differ from the output");
        return;
    }
    if (!fetch_.start()) {
        counts_.error(out_path_ + ": the session has ended");
        done_ = true;
    }
}

void drain_client::on_deadline(nanos now)
{
    counts_.error(out_path_ + ": a fetch took more than twelve seconds");
    fetch_.stop();
    last_at_ = now;
    done_ = true;
}

double drain_client::bytes_per_second() const
{
    // Avoids a division by zero or a negative time. 5000 bytes in 500000000 ns give 10000 per
    // second.
    if (last_at_ <= first_at_)
        return 0;
    return static_cast<double>(received_.size())
        / (static_cast<double>(last_at_ - first_at_) / 1e9);
}
