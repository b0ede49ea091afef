// SPDX-License-Identifier: MIT
#include "terminal.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

PseudoTerminal::PseudoTerminal(int columns)
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        return;
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_path = QString::fromLocal8Bit(ptsname(m_master));
    m_slave = ::open(ptsname(m_master), O_RDWR | O_NOCTTY);
    winsize size{};
    size.ws_col = quint16(columns);
    size.ws_row = 24;
    if (m_slave >= 0)
        ioctl(m_slave, TIOCSWINSZ, &size);
}

PseudoTerminal::~PseudoTerminal()
{
    for (int fd : {m_slave, m_master}) {
        if (fd >= 0)
            ::close(fd);
    }
}

QByteArray PseudoTerminal::readAll()
{
    QByteArray out;
    char buf[4096];
    for (ssize_t n; m_master >= 0 && (n = ::read(m_master, buf, sizeof buf)) > 0;)
        out.append(buf, int(n));
    return out;
}
