// qorvel-transcript ID APPLICATION [ARGS...]: runs APPLICATION in a new
// session ID and copies everything it writes to its terminal to standard
// output, until the session has ended. A front-end in forty lines: start,
// follow <id>_buf, and fetch now and then so that the session stays alive.

#include <qorvel/client.h>

#include <cstdio>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: qorvel-transcript ID APPLICATION [ARGS...]\n");
        return 1;
    }
    try {
        qorvel::session_paths paths(argv[1]);
        (void)qorvel::start_session(paths, std::vector<std::string>(argv + 2, argv + argc));
        qorvel::buffer_follower follower(paths);
        auto next_fetch = qorvel::steady::now();
        while (!follower.finished()) {
            if (qorvel::steady::now() >= next_fetch) {
                // Only to keep the session alive: the transcript comes from the buffer.
                (void)qorvel::fetch_batch(paths, qorvel::milliseconds(100));
                next_fetch = qorvel::steady::now() + qorvel::KEEP_ALIVE_INTERVAL;
            }
            std::string bytes;
            if (follower.read_available(bytes) > 0) {
                std::fwrite(bytes.data(), 1, bytes.size(), stdout);
                std::fflush(stdout);
                // While output flows, pause instead of being woken by every write.
                std::this_thread::sleep_for(qorvel::milliseconds(1));
                continue;
            }
            pollfd news { follower.fd(), POLLIN, 0 };
            (void)::poll(&news, 1, 1000); // a second at most: see finished()
        }
    } catch (const qorvel::client_error& e) {
        std::fprintf(stderr, "qorvel-transcript: %s\n", e.what());
        return 1;
    }
    return 0;
}
