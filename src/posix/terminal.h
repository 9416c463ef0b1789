#pragma once

// Terminal settings that more than one program here needs alike.

namespace qorvel::posix {

// Turns output post-processing off on the terminal tty_fd, so that bytes
// written to it reach the other side unchanged (in particular no line feed
// becomes carriage return and line feed). Returns false when fd is not a
// terminal or the setting was refused.
bool disable_output_processing(int tty_fd);

} // namespace qorvel::posix
