// SPDX-License-Identifier: MIT
#pragma once

#include <termios.h>

namespace vt480::sys {

// The termios speed of a baud rate; B0 for a rate that no meter of ours speaks.
speed_t speedFor(int baud);
// The baud rate of a termios speed; 0 for one not offered.
int baudOf(speed_t speed);

} // namespace vt480::sys
