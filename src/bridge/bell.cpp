#include "bridge/bridge.h"
#include "posix/io.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Whether the relay may be asleep on the bell. It lives in a page shared by
// the forks of the process that made the bell, so the capture can leave out
// the write (one system call per stored block, some 2 % of the capture's time
// at full speed) while nobody listens. A process uses one bell at a time: a
// new one replaces the page. Without the page every block rings.
std::atomic<bool>* listening = nullptr;

void share_listening_flag()
{
    void* page = ::mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE,
        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (listening != nullptr)
        (void)::munmap(listening, sizeof(std::atomic<bool>));
    listening = page == MAP_FAILED ? nullptr : new (page) std::atomic<bool>(false);
}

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
    share_listening_flag();
    return { std::move(pipe.write_end), std::move(pipe.read_end) };
}

void ring_bell(int ring_fd)
{
    static const char chime = 0;
    if (ring_fd < 0)
        return;
    // The block is stored (the write has returned) before we look: with the
    // listener's fence in await_bell, either it sees the block when it looks
    // at the buffer once more, or we see it listening and ring.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (listening != nullptr && !listening->load(std::memory_order_relaxed))
        return;
    (void)::write(ring_fd, &chime, 1); // EAGAIN: already ringing
}

void await_bell(unique_fd& listen_end, int ms)
{
    if (!listen_end) {
        pause_ms(ms < BELL_FALLBACK_MS ? ms : BELL_FALLBACK_MS);
        return;
    }
    if (listening != nullptr && !listening->load(std::memory_order_relaxed)) {
        // From now on every stored block rings; what was stored before, the
        // caller finds when it looks at the buffer once more.
        listening->store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return;
    }
    if (await_readable(listen_end.get(), ms) != 0 && !drain_bell(listen_end.get()))
        listen_end.reset(); // the capture has ended: poll from now on
    if (listening != nullptr)
        listening->store(false, std::memory_order_relaxed); // busy until it waits again
}

void stop_listening()
{
    if (listening != nullptr)
        listening->store(false, std::memory_order_relaxed);
}
