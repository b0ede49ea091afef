// SPDX-License-Identifier: MIT
#include "netsocket.h"

#ifndef _WIN32
#include "uniquefd.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace netsocket {

#ifndef _WIN32

namespace {

QString connectError(int error, int timeoutMs)
{
    switch (error) {
    case ECONNREFUSED:
        return QStringLiteral("connection refused");
    case ETIMEDOUT:
        return QStringLiteral("no connection within %1 ms").arg(timeoutMs);
    case EHOSTUNREACH:
        return QStringLiteral("host unreachable");
    case ENETUNREACH:
        return QStringLiteral("network unreachable");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

// Waits for a non-blocking connect() to end; its error, 0 when it is connected.
int finishConnect(int fd, int timeoutMs)
{
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        return ETIMEDOUT;
    if (n < 0)
        return errno;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

// One address tried; the socket, or -1 with *error.
int tryAddress(const addrinfo &ai, int timeoutMs, int *error)
{
    vt480::sys::UniqueFd fd(
        ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (!fd) {
        *error = errno;
        return -1;
    }
    *error = ::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0 ? 0 : errno;
    if (*error == EINPROGRESS)
        *error = finishConnect(fd.get(), timeoutMs);
    // The Modbus library waits with select() before each read and expects blocking writes.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (*error == 0 && (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1))
        *error = errno;
    if (*error != 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd.release();
}

} // namespace

int connectTo(const QByteArray &host, int port, int timeoutMs, QString *why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    const int rc = ::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints,
                                 &list);
    if (rc != 0) {
        const int error = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
        *why = rc == EAI_SYSTEM ? connectError(error, timeoutMs)
                                : QStringLiteral("unknown host: %1")
                                      .arg(QString::fromLocal8Bit(::gai_strerror(rc)));
        errno = error;
        return -1;
    }
    int error = EHOSTUNREACH;
    int fd = -1;
    for (const addrinfo *ai = list; ai && fd < 0; ai = ai->ai_next)
        fd = tryAddress(*ai, timeoutMs, &error);
    ::freeaddrinfo(list);
    if (fd < 0) {
        *why = connectError(error, timeoutMs);
        errno = error;
    }
    return fd;
}

bool drain(int fd)
{
    char buffer[512];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n == 0) {
            errno = ECONNRESET;
            return false;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void close(int fd) noexcept
{
    if (fd >= 0)
        ::close(fd);
}

NoSigpipe::NoSigpipe()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    m_blocked = pthread_sigmask(SIG_BLOCK, &pipe, &m_old) == 0;
}

NoSigpipe::~NoSigpipe()
{
    if (!m_blocked)
        return;
    const int savedErrno = errno; // the failed write's, for the caller
    // A SIGPIPE that the write raised is taken off this thread before the mask goes back;
    // one that was pending before belongs to someone else and stays.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    if (!m_wasPending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    errno = savedErrno;
}

#else

int connectTo(const QByteArray &, int, int, QString *why)
{
    *why = QStringLiteral("network ports are not supported on this system");
    errno = ENOSYS;
    return -1;
}

bool drain(int)
{
    return true;
}

void close(int) noexcept
{
}

NoSigpipe::NoSigpipe() = default;
NoSigpipe::~NoSigpipe() = default;

#endif

} // namespace netsocket
