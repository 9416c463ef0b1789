#include "bridge/bridge.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

output_bell make_output_bell()
{
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == -1)
        return {}; // the relay polls instead
    output_bell bell;
    bell.ring_end.reset(ends[1]);
    bell.listen_end.reset(ends[0]);
    return bell;
}

void ring_bell(int ring_fd)
{
    static const char chime = 0;
    if (ring_fd >= 0)
        (void)::write(ring_fd, &chime, 1); // EAGAIN: already ringing
}

namespace {

// Empties the bell. Returns false once the ringer has closed its end.
bool drain_bell(int listen_fd)
{
    char chimes[256];
    for (;;) {
        ssize_t got = ::read(listen_fd, chimes, sizeof chimes);
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 && errno == EAGAIN; // empty but alive; 0 or an error: gone
    }
}

} // namespace

void await_bell(unique_fd& listen_end, int ms)
{
    if (!listen_end) {
        pause_ms(ms < RELAY_STEP_MS ? ms : RELAY_STEP_MS);
        return;
    }
    if (await_readable(listen_end.get(), ms) != 0 && !drain_bell(listen_end.get()))
        listen_end.reset(); // the capture has ended: poll from now on
}
