// SPDX-License-Identifier: MIT
#pragma once

// How the line's RS-485 transceiver is switched between sending and receiving. A USB dongle
// with automatic direction needs nothing; a bare transceiver on a UART has its driver enable
// on RTS, which either the serial driver drives (the kernel's RS-485 mode) or we do, around
// each request.

#include <QString>

#include <cstdint>
#include <optional>

struct Rs485Wiring
{
    enum class Direction {
        Adapter, // the adapter switches by itself: nothing to set
        Kernel,  // the serial driver raises RTS for each frame (TIOCSRS485)
        Rts,     // the connection raises RTS around each request and lowers it once sent
    };
    Direction direction = Direction::Adapter;
    // RTS is high while sending and low after (the usual), or the other way round.
    bool rtsOnSend = true;
    // RTS is set this long before the request's first bit, and held this long after its last.
    int delayBeforeMs = 0;
    int delayAfterMs = 0;

    bool operator==(const Rs485Wiring &o) const
    {
        return direction == o.direction && rtsOnSend == o.rtsOnSend &&
               delayBeforeMs == o.delayBeforeMs && delayAfterMs == o.delayAfterMs;
    }
    bool operator!=(const Rs485Wiring &o) const { return !(*this == o); }
};

namespace rs485 {

// The longest delay before or after sending that can be asked for; serial drivers clamp
// theirs to this too.
inline constexpr int longestDelayMs = 100;

// "none", "kernel", "rts": the values of --rs485 and of the line key.
std::optional<Rs485Wiring::Direction> parseDirection(const QString &text);
QString word(Rs485Wiring::Direction direction);
// "on-send" (RTS high while sending) or "after-send" (high after): --rs485-rts.
std::optional<bool> parseRtsOnSend(const QString &text);

// For people: "kernel RS-485 mode, RTS high on send, 0 ms before, 0 ms after".
QString describe(const Rs485Wiring &wiring);

// Why `wiring` cannot be had on a port whose call failed with `error`, and what to do instead.
QString refusal(const Rs485Wiring &wiring, int error);
// The same for a network line, which has no RTS of ours.
QString networkRefusal();

// The direction control of one open serial port, as a wiring asks for it.
class DirectionControl
{
public:
    // Sets up `wiring` on `fd` (a serial port just opened): 0, or the errno of the call that
    // refused it, with nothing left changed.
    int take(int fd, const Rs485Wiring &wiring);
    // Puts back the driver's RS-485 mode from before take(); safe at any time.
    void release() noexcept;

    // What the port took: for the kernel's mode, what the driver reports back, which may
    // differ from what was asked (delays clamped, a level it cannot do).
    const Rs485Wiring &taken() const { return m_taken; }

    // Around each request's write (Rts only; nothing otherwise): raise RTS and wait the delay
    // before; then wait until the request has left the port, hold RTS the delay after, and
    // lower it. 0, or the errno of the call that failed.
    int beforeSend() const;
    int afterSend() const;
    // Whether afterSend() returns only once the request is on the wire.
    bool drains() const { return m_fd >= 0 && m_taken.direction == Rs485Wiring::Direction::Rts; }

private:
    int m_fd = -1;
    Rs485Wiring m_taken;
    bool m_restore = false;
    std::uint32_t m_old[3] = {}; // the driver's flags and delays before take()
};

} // namespace rs485
