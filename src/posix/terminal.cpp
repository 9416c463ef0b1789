/*
 * Reads the terminal's settings, clears two output flags and writes the rest back as they were.
 */
#include "posix/terminal.h"

#include <termios.h>

namespace qorvel::posix {

bool disable_output_processing(int tty_fd)
{
    termios settings {};
    if (::tcgetattr(tty_fd, &settings) == -1)
        return false;
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    return ::tcsetattr(tty_fd, TCSANOW, &settings) == 0;
}

} // namespace qorvel::posix
