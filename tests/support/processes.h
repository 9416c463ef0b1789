#pragma once

// What a test reads about a process from /proc, as ps would: whether it
// still runs and what it is called.

#include <string>
#include <sys/types.h>

namespace test_support {

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...); 'X' once pid is
// gone.
char process_state(pid_t pid);

// True while pid is a process that has not ended (zombies count as ended).
bool process_running(pid_t pid);

// The comm name of pid ("" when gone).
std::string process_name(pid_t pid);

} // namespace test_support
