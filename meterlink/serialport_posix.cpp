#include "serialport.h"

#include <QRegularExpression>

#ifndef _WIN32
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#endif

namespace serialport {

QString windowsDeviceName(const QString &port)
{
    static const QRegularExpression comName(
        QRegularExpression::anchoredPattern(QStringLiteral("COM[0-9]+")),
        QRegularExpression::CaseInsensitiveOption);
    if (comName.match(port).hasMatch())
        return QStringLiteral("\\\\.\\") + port;
    return port;
}

#ifndef _WIN32

bool claim(int fd)
{
    // O_EXCL, which the Modbus library passes to open(), means nothing for a terminal:
    // without the lock two connections would share the line and read each other's replies.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
#ifdef TIOCEXCL
    ::ioctl(fd, TIOCEXCL);
#endif
    return true;
}

void release(int fd) noexcept
{
#ifdef TIOCNXCL
    // A pseudo-terminal keeps its exclusive mode after the last close; clear it so that
    // the next (unprivileged) open succeeds.
    ::ioctl(fd, TIOCNXCL);
#endif
    ::flock(fd, LOCK_UN);
}

#else

// CreateFile with no sharing already gives the port to one holder.
bool claim(int)
{
    return true;
}

void release(int) noexcept
{
}

#endif

} // namespace serialport
