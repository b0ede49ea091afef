// SPDX-License-Identifier: MIT
#pragma once

#include "diagnosis.h"

namespace vt480 {

// Reads the UART's own error counters (framing, parity, overrun, break) from an open serial
// port, where the driver keeps them (Linux: TIOCGICOUNT). A pseudo-terminal, a USB adapter
// whose driver keeps none, or a network line (no descriptor) gives PortErrors::kept false;
// once a port has said that it keeps none, it is not asked again.
class PortCounters
{
public:
    // `fd`: the open serial port's descriptor; -1 for a network or closed port.
    PortErrors read(int fd);

private:
    bool m_none = false; // the driver said it keeps none
};

} // namespace vt480
