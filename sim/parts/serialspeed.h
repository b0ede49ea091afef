// SPDX-License-Identifier: MIT
#pragma once

#include <termios.h>

namespace sim {

// The termios speed of a baud rate; B0 for a rate the simulator does not offer.
speed_t speedFor(int baud);
// The baud rate of a termios speed; 0 for one not offered.
int baudOf(speed_t speed);

} // namespace sim
