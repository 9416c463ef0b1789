#pragma once

// How a child ended, in words.

#include <string>

namespace qorvel::posix {

// Describes a wait(2) status: "exited 1", "killed by signal 15 (SIGTERM)",
// "stopped by signal 19 (SIGSTOP)", "continued".
std::string describe_status(int status);

// The signal that killed the child; 0 when it was not killed by one.
int signal_of(int status);

} // namespace qorvel::posix
