// SPDX-License-Identifier: MIT
#include "portcounters.h"

#ifdef __linux__
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#endif

namespace vt480 {

PortErrors PortCounters::read(int fd)
{
    PortErrors errors;
    if (fd < 0 || m_none)
        return errors;
#ifdef __linux__
    serial_icounter_struct icount{};
    if (::ioctl(fd, TIOCGICOUNT, &icount) != 0) {
        // No such counters on this device: a pseudo-terminal or a driver without them. Any
        // other error is the port's, which the next exchange reports.
        if (errno == ENOTTY || errno == EINVAL)
            m_none = true;
        return errors;
    }
    errors.kept = true;
    errors.framing = std::uint64_t(icount.frame);
    errors.parity = std::uint64_t(icount.parity);
    errors.overrun = std::uint64_t(icount.overrun) + std::uint64_t(icount.buf_overrun);
    errors.breaks = std::uint64_t(icount.brk);
#else
    m_none = true;
#endif
    return errors;
}

} // namespace vt480
