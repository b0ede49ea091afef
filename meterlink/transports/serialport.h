// SPDX-License-Identifier: MIT
#pragma once

// Platform details of the serial port under the Modbus connection. Internal to meterlink.

#include <QByteArray>
#include <QString>

namespace serialport {

// Windows reaches COM10 and above only through the device namespace ("\\.\COM10"); the
// prefix is harmless for COM1..COM9, so every "COMn" gets it. Other names pass unchanged.
// Pure, so that it can be checked on every platform.
QString windowsDeviceName(const QString &port);

// The name under which the Modbus library opens the port on this platform.
inline QString libraryDeviceName(const QString &port)
{
#ifdef _WIN32
    return windowsDeviceName(port);
#else
    return port;
#endif
}

// The port's claim, taken before anything sets up its line: the device is opened on a
// descriptor of our own (without becoming the controlling terminal and without waiting for a
// carrier) and locked with an advisory lock that every other connection, in this process or
// another and root included, also takes. A refused opener thus never reaches the point where
// the Modbus library applies its speed and framing to the holder's line.
// Returns the descriptor that holds the claim, to be kept until the connection is closed, or
// -1 when the port cannot be opened or another holder has it. On Windows, where the port is
// exclusive already, nothing is opened and the result is 0.
int lock(const QByteArray &device);

// Once the library has opened the line (fd is the claim's descriptor): the terminal's exclusive
// mode, which refuses further opens by unprivileged processes, such as other serial tools.
// Not set in lock() because it would refuse the library's own open as well.
void excludeOthers(int fd);

// Undoes lock() and excludeOthers(). Called after the library has closed its descriptor, so
// that its restoring of the old line settings still happens under the claim. Safe on a
// descriptor whose device has gone away, and on -1.
void unlock(int fd) noexcept;

} // namespace serialport
