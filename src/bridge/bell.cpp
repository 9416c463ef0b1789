#include "bridge/bridge.h"
#include "posix/io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Whether this relay has emptied the bell since it last woke, so that the
// next stored block rings. The capture tells from the pipe itself whether a
// ring is needed: while one chime waits unread, another would wake nobody
// more, so it only asks how much the pipe holds. Nothing is shared but the
// pipe.
bool listening = false;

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

output_bell make_output_bell()
{
    qorvel::posix::pipe_ends pipe = qorvel::posix::open_pipe(O_NONBLOCK);
    if (!pipe.read_end)
        return {}; // the relay polls instead
    output_bell bell;
    bell.ring_end = std::move(pipe.write_end);
    bell.listen_end = std::move(pipe.read_end);
    listening = false;
    return bell;
}

void ring_bell(int ring_fd)
{
    static const char chime = 0;
    if (ring_fd < 0)
        return;
    // The block is stored (the write has returned) before we look: either
    // the relay empties the bell after this and then finds the block when it
    // looks at the buffer once more, or it emptied it before and we ring.
    int waiting = 0;
    if (::ioctl(ring_fd, FIONREAD, &waiting) == 0 && waiting > 0)
        return; // a chime is still unread: the relay is awake or will be
    (void)::write(ring_fd, &chime, 1); // EAGAIN: already ringing
}

void await_bell(unique_fd& listen_end, int ms)
{
    if (!listen_end) {
        pause_ms(ms < BELL_FALLBACK_MS ? ms : BELL_FALLBACK_MS);
        return;
    }
    if (!listening) {
        // From now on the next stored block rings; what was stored before,
        // the caller finds when it looks at the buffer once more.
        if (!drain_bell(listen_end.get()))
            listen_end.reset(); // the capture has ended: poll from now on
        listening = true;
        return;
    }
    // The chime that wakes us stays unread while we deliver, so the blocks
    // stored meanwhile cost the capture no ring.
    (void)await_readable(listen_end.get(), ms);
    listening = false;
}

void stop_listening()
{
    listening = false;
}
