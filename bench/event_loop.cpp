/*
 * Runs several clients in one thread on the steady clock, in nanoseconds. Each round waits for the
 * first readable descriptor or the nearest deadline, then calls on_readable() and on_deadline() on
 * the clients concerned. It ends with true when all have finished, or false at stop_at or when
 * ppoll() fails.
 */
#include "frontend.h"
#include "posix/deadline.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>

nanos ns_at(qorvel::steady::time_point at)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

nanos now_ns()
{
    return ns_at(qorvel::steady::now());
}

namespace {

nanos earliest_deadline(const std::vector<client*>& clients, nanos stop_at)
{
    // stop_at caps the wait even if no client has a deadline of its own.
    nanos earliest = stop_at;
    for (const client* party : clients)
        if (!party->finished())
            earliest = std::min(earliest, party->wake_at());
    return earliest;
}

bool all_finished(const std::vector<client*>& clients)
{
    return std::all_of(
        clients.begin(), clients.end(), [](const client* c) { return c->finished(); });
}

} // namespace

bool run_clients(const std::vector<client*>& clients, nanos stop_at)
{
    std::vector<pollfd> watched;
    // owners[i] is the client behind watched[i]; clients without a descriptor are in neither, so
    // the two must grow together.
    std::vector<client*> owners;
    while (!all_finished(clients)) {
        nanos now = now_ns();
        if (now >= stop_at)
            return false;
        watched.clear();
        owners.clear();
        for (client* party : clients) {
            if (!party->finished() && party->watched_fd() >= 0) {
                watched.push_back(pollfd { party->watched_fd(), POLLIN, 0 });
                owners.push_back(party);
            }
        }
        // ppoll() for its nanosecond time-out: round trips are timed in
        // fractions of a millisecond.
        timespec limit = qorvel::posix::to_timespec(
            std::chrono::nanoseconds(earliest_deadline(clients, stop_at) - now));
        int ready = ::ppoll(watched.data(), watched.size(), &limit, nullptr);
        if (ready < 0 && errno != EINTR)
            return false;
        // Taken again, since the wait may have been long and clients record this time.
        now = now_ns();
        // After an interrupted wait ready is -1 and revents means nothing, but deadlines are still
        // checked.
        for (std::size_t i = 0; ready > 0 && i < watched.size(); ++i)
            if (watched[i].revents != 0)
                owners[i]->on_readable(now);
        // Deadlines come after the reads, so a client that has just finished is not timed out as
        // well.
        for (client* party : clients)
            if (!party->finished() && party->wake_at() <= now)
                party->on_deadline(now);
    }
    return true;
}
