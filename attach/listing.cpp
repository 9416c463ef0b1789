/*
 * Prints a tab-separated line for each session in the user's directory, skipping those that are
 * ending.
 */
#include "attach.h"

#include <cstdio>

void list_user_sessions()
{
    std::string dir = qorvel::ensure_user_session_dir();
    const auto now = std::chrono::system_clock::now();
    for (const qorvel::session_info& session : qorvel::list_sessions(dir)) {
        if (qorvel::session_ending(session.paths))
            continue;
        // Negative if the wall clock was set back after the start; such an age is printed as 0.
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - session.started).count();
        std::printf("%s\t%d\t%lld\t%s\t%s\n", printable(session.paths.name).c_str(),
            static_cast<int>(session.pid), static_cast<long long>(age < 0 ? 0 : age),
            client_attached(session.paths) ? "yes" : "no", session.application.c_str());
    }
}
