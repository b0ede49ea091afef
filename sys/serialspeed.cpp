// SPDX-License-Identifier: MIT
#include "serialspeed.h"

namespace vt480::sys {

namespace {

constexpr int offered[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

} // namespace

speed_t speedFor(int baud)
{
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B0;
    }
}

int baudOf(speed_t speed)
{
    for (int baud : offered) {
        if (speedFor(baud) == speed)
            return baud;
    }
    return 0;
}

} // namespace vt480::sys
