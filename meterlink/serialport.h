#pragma once

// Platform details of the serial port under the Modbus connection. Internal to meterlink.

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

// Claims the open port for this connection alone, on the descriptor the Modbus library
// opened: an advisory lock, which every other connection (in this process or another, root
// included) also takes and so finds taken, plus the terminal's exclusive mode, which refuses
// further opens by unprivileged processes, such as other serial tools.
// False when another holder has the port. On Windows the port is exclusive already.
bool claim(int fd);

// Undoes claim(); safe on a descriptor whose device has gone away.
void release(int fd) noexcept;

} // namespace serialport
