// SPDX-License-Identifier: MIT
#include "rs485.h"

#include <cerrno>
#include <cstring>
#include <thread>

#ifndef _WIN32
#include <sys/ioctl.h>
#include <termios.h>
#endif
#ifdef __linux__
#include <linux/serial.h>
#endif

namespace rs485 {

using Direction = Rs485Wiring::Direction;

std::optional<Direction> parseDirection(const QString &text)
{
    if (text == QLatin1String("none"))
        return Direction::Adapter;
    if (text == QLatin1String("kernel"))
        return Direction::Kernel;
    if (text == QLatin1String("rts"))
        return Direction::Rts;
    return std::nullopt;
}

QString word(Direction direction)
{
    switch (direction) {
    case Direction::Adapter:
        break;
    case Direction::Kernel:
        return QStringLiteral("kernel");
    case Direction::Rts:
        return QStringLiteral("rts");
    }
    return QStringLiteral("none");
}

std::optional<bool> parseRtsOnSend(const QString &text)
{
    if (text == QLatin1String("on-send"))
        return true;
    if (text == QLatin1String("after-send"))
        return false;
    return std::nullopt;
}

QString describe(const Rs485Wiring &wiring)
{
    if (wiring.direction == Direction::Adapter)
        return QStringLiteral("direction switched by the adapter");
    return QStringLiteral("%1, RTS %2 while sending, %3 ms before, %4 ms after")
        .arg(wiring.direction == Direction::Kernel ? QStringLiteral("the driver's RS-485 mode")
                                                   : QStringLiteral("RTS driven around each request"))
        .arg(wiring.rtsOnSend ? QStringLiteral("high") : QStringLiteral("low"))
        .arg(wiring.delayBeforeMs)
        .arg(wiring.delayAfterMs);
}

QString refusal(const Rs485Wiring &wiring, int error)
{
    const bool unsupported = error == ENOTTY || error == EINVAL || error == EOPNOTSUPP ||
                             error == ENOSYS;
    if (wiring.direction == Direction::Kernel && unsupported)
        return QStringLiteral(
            "rs485 kernel: the port's driver has no RS-485 mode (a pseudo-terminal, or a driver "
            "without TIOCSRS485); an adapter that switches by itself needs no rs485 setting, "
            "one that needs RTS driven takes rs485 rts");
    if (wiring.direction == Direction::Rts && unsupported)
        return QStringLiteral(
            "rs485 rts: the port has no RTS line to drive (a pseudo-terminal?); an adapter that "
            "switches by itself needs no rs485 setting, a transceiver on a UART whose driver "
            "has an RS-485 mode takes rs485 kernel");
    return QStringLiteral("rs485 %1: %2")
        .arg(word(wiring.direction), QString::fromLocal8Bit(std::strerror(error)));
}

QString networkRefusal()
{
    return QStringLiteral("rs485: a network line has no RTS of ours; the serial server switches "
                          "its RS-485 side itself, so set the direction there and give no rs485 "
                          "setting");
}

#ifndef _WIN32

namespace {

// Sets or clears RTS; 0 or errno.
int setRts(int fd, bool high)
{
    int bits = TIOCM_RTS;
    return ::ioctl(fd, high ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : errno;
}

void waitMs(int ms)
{
    // The transceiver's own settling time, which the wiring asks for; no event marks its end.
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

#ifdef __linux__
constexpr std::uint32_t ourFlags =
    SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX;

// The kernel's RS-485 mode as `wiring` asks, read back into `taken`; 0 or errno.
int takeKernel(int fd, const Rs485Wiring &wiring, serial_rs485 &old, Rs485Wiring &taken)
{
    if (::ioctl(fd, TIOCGRS485, &old) != 0)
        return errno;
    serial_rs485 want = old;
    // Our own request is not to be heard back: no reception while sending.
    want.flags = (old.flags & ~ourFlags) | SER_RS485_ENABLED |
                 (wiring.rtsOnSend ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND);
    want.delay_rts_before_send = std::uint32_t(wiring.delayBeforeMs);
    want.delay_rts_after_send = std::uint32_t(wiring.delayAfterMs);
    if (::ioctl(fd, TIOCSRS485, &want) != 0)
        return errno;
    serial_rs485 got{};
    const int read = ::ioctl(fd, TIOCGRS485, &got) == 0 ? 0 : errno;
    if (read != 0 || !(got.flags & SER_RS485_ENABLED)) {
        (void)::ioctl(fd, TIOCSRS485, &old); // as it was; the refusal says what went wrong
        return read != 0 ? read : EOPNOTSUPP;
    }
    taken.direction = Direction::Kernel;
    taken.rtsOnSend = (got.flags & SER_RS485_RTS_ON_SEND) != 0;
    taken.delayBeforeMs = int(got.delay_rts_before_send);
    taken.delayAfterMs = int(got.delay_rts_after_send);
    return 0;
}
#endif

} // namespace

int DirectionControl::take(int fd, const Rs485Wiring &wiring)
{
    release();
    m_taken = wiring;
    switch (wiring.direction) {
    case Direction::Adapter:
        return 0;
    case Direction::Kernel: {
#ifdef __linux__
        serial_rs485 old{};
        if (const int error = takeKernel(fd, wiring, old, m_taken); error != 0) {
            m_taken = {};
            return error;
        }
        m_old[0] = old.flags;
        m_old[1] = old.delay_rts_before_send;
        m_old[2] = old.delay_rts_after_send;
        m_restore = true;
        m_fd = fd;
        return 0;
#else
        m_taken = {};
        return ENOTSUP;
#endif
    }
    case Direction::Rts:
        break;
    }
    int bits = 0;
    // Probed first: a port without modem lines refuses before anything is changed.
    if (::ioctl(fd, TIOCMGET, &bits) != 0) {
        m_taken = {};
        return errno;
    }
    // Listening until a request goes out.
    if (const int error = setRts(fd, !wiring.rtsOnSend); error != 0) {
        m_taken = {};
        return error;
    }
    m_fd = fd;
    return 0;
}

void DirectionControl::release() noexcept
{
#ifdef __linux__
    if (m_restore && m_fd >= 0) {
        serial_rs485 old{};
        if (::ioctl(m_fd, TIOCGRS485, &old) == 0) {
            old.flags = m_old[0];
            old.delay_rts_before_send = m_old[1];
            old.delay_rts_after_send = m_old[2];
            (void)::ioctl(m_fd, TIOCSRS485, &old); // a port gone away keeps nothing anyway
        }
    }
#endif
    m_restore = false;
    m_fd = -1;
    m_taken = {};
}

int DirectionControl::beforeSend() const
{
    if (!drains())
        return 0;
    if (const int error = setRts(m_fd, m_taken.rtsOnSend); error != 0)
        return error;
    waitMs(m_taken.delayBeforeMs);
    return 0;
}

int DirectionControl::afterSend() const
{
    if (!drains())
        return 0;
    // Until the last stop bit has left: lowering RTS earlier would cut the request short.
    while (::tcdrain(m_fd) != 0) {
        if (errno != EINTR)
            return errno;
    }
    waitMs(m_taken.delayAfterMs);
    return setRts(m_fd, !m_taken.rtsOnSend);
}

#else

int DirectionControl::take(int, const Rs485Wiring &wiring)
{
    m_taken = {};
    return wiring.direction == Direction::Adapter ? 0 : ENOSYS;
}

void DirectionControl::release() noexcept
{
    m_taken = {};
}

int DirectionControl::beforeSend() const
{
    return 0;
}

int DirectionControl::afterSend() const
{
    return 0;
}

#endif

} // namespace rs485
