// SPDX-License-Identifier: MIT
#pragma once

// The serial line's timing facts, for the transports and for whoever estimates a line's
// timing from outside them (the doctor's proposals). Without the library.
#include <QtGlobal>

// Character framing of the meter's line.
struct CharFraming
{
    char parity;
    int dataBits;
    int stopBits;
};
inline constexpr CharFraming lineFraming{'N', 8, 1};
// Start bit, data bits, parity bit, stop bits.
inline constexpr int bitsPerChar =
    1 + lineFraming.dataBits + (lineFraming.parity == 'N' ? 0 : 1) + lineFraming.stopBits;

// A read request on the wire: unit id, function, address, count, CRC.
inline constexpr int readRequestBytes = 8;

// How long `bytes` take on a serial line at `baud`; 0 for a network line (baud 0).
inline constexpr qint64 wireUsAt(int bytes, int baud)
{
    return baud > 0 ? qint64(bytes) * bitsPerChar * 1000000 / baud : 0;
}
// The least silence before a request: 3.5 characters, fixed at 1750 us above 19200 baud by
// the protocol; 0 for a network line (baud 0).
inline constexpr qint64 silenceUsAt(int baud)
{
    if (baud <= 0)
        return 0;
    return baud > 19200 ? 1750 : qint64(35) * bitsPerChar * 100000 / baud;
}
