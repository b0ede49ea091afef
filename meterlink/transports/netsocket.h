// SPDX-License-Identifier: MIT
#pragma once

// The TCP stream under a network connection. Internal to meterlink.

#include <QByteArray>
#include <QString>

#ifndef _WIN32
#include <csignal>
#endif

namespace netsocket {

// A blocking TCP socket connected to host:port within timeoutMs, with Nagle's delay off (a
// request is one small write that waits for its answer). -1 when it cannot be had, with the
// reason for people in *why ("connection refused", "unknown host ...") and errno set.
int connectTo(const QByteArray &host, int port, int timeoutMs, QString *why);

// Reads and drops whatever waits on the socket without blocking: a reply that came too late
// for an earlier request. False when the peer has closed the connection or the socket failed
// (errno says why; ECONNRESET for a close).
bool drain(int fd);

void close(int fd) noexcept;

// While it lives, a write to a connection that the peer has closed fails with EPIPE on this
// thread instead of raising SIGPIPE, which would end the process.
class NoSigpipe
{
public:
    NoSigpipe();
    ~NoSigpipe();
    NoSigpipe(const NoSigpipe &) = delete;
    NoSigpipe &operator=(const NoSigpipe &) = delete;

private:
#ifndef _WIN32
    bool m_wasPending = false;
    bool m_blocked = false;
    sigset_t m_old;
#endif
};

} // namespace netsocket
