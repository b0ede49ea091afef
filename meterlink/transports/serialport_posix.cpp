// SPDX-License-Identifier: MIT
#include "serialport.h"

#include <QRegularExpression>

#ifndef _WIN32
#include "uniquefd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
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

int lock(const QByteArray &device)
{
    // Opening a terminal changes none of its settings; O_NONBLOCK keeps a modem line without
    // carrier from holding up the open.
    vt480::sys::UniqueFd fd(::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    // O_EXCL, which the Modbus library passes to open(), means nothing for a terminal, and
    // the exclusive mode does not stop root: the lock is what keeps two connections (and
    // their line settings) apart.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return -1;
    return fd.release();
}

void excludeOthers(int fd)
{
#ifdef TIOCEXCL
    ::ioctl(fd, TIOCEXCL);
#else
    (void)fd;
#endif
}

void unlock(int fd) noexcept
{
    if (fd < 0)
        return;
#ifdef TIOCNXCL
    // A pseudo-terminal keeps its exclusive mode after the last close; clear it so that
    // the next (unprivileged) open succeeds.
    ::ioctl(fd, TIOCNXCL);
#endif
    ::close(fd); // drops the lock
}

#else

int lock(const QByteArray &)
{
    return 0;
}

void excludeOthers(int)
{
}

void unlock(int) noexcept
{
}

#endif

} // namespace serialport
