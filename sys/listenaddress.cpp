// SPDX-License-Identifier: MIT
#include "listenaddress.h"

#include <systemd/sd-daemon.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace vt480::sys {

namespace {

// 0 to 65535 in decimal digits alone: no sign, no blanks, no other base.
std::optional<int> portNumber(const QString &digits)
{
    if (digits.isEmpty() || digits.size() > 5)
        return std::nullopt;
    int port = 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        port = port * 10 + (c.unicode() - '0');
    }
    return port <= 65535 ? std::optional<int>(port) : std::nullopt;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

UniqueFd listenOn(const ListenAddress &address, int backlog, int *port, QString &error)
{
    if (address.systemd) {
        // No address of its own: binding it would take every interface.
        error = QStringLiteral("systemd's sockets cannot be bound here");
        return UniqueFd();
    }
    socklen_t size = 0;
    const sockaddr_storage where = address.socketAddress(&size);
    UniqueFd listener(
        ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!listener) {
        error = systemError(errno);
        return listener;
    }
    const int on = 1;
    const int off = 0;
    // A restarted serve binds again at once, whatever connections of the last one linger; [::]
    // takes IPv4 too, whatever the system's default (net.ipv6.bindv6only).
    if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (where.ss_family == AF_INET6 &&
         setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr *>(&where), size) != 0 ||
        ::listen(listener.get(), backlog) != 0) {
        const int why = errno;
        error = systemError(why) + (why == EACCES ? QStringLiteral(" (a port below 1024 needs "
                                                                   "root or CAP_NET_BIND_SERVICE)")
                                                  : QString());
        return {};
    }
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    if (getsockname(listener.get(), reinterpret_cast<sockaddr *>(&bound), &boundSize) != 0) {
        error = systemError(errno);
        return {};
    }
    *port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound).sin6_port
                                              : reinterpret_cast<sockaddr_in &>(bound).sin_port);
    return listener;
}

std::optional<ListenAddress> ListenAddress::parse(const QString &text)
{
    ListenAddress a;
    if (text == QLatin1String("systemd")) {
        a.systemd = true;
        return a;
    }
    QString portText;
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QStringLiteral("]:"));
        if (close < 0)
            return std::nullopt;
        a.host = text.mid(1, close - 1);
        portText = text.mid(close + 2);
        a.ipv6 = true;
    } else {
        const int colon = text.indexOf(QLatin1Char(':'));
        // One colon only: a bare IPv6 address would be ambiguous with its port.
        if (colon < 0 || text.indexOf(QLatin1Char(':'), colon + 1) >= 0)
            return std::nullopt;
        a.host = text.left(colon);
        portText = text.mid(colon + 1);
    }
    const auto port = portNumber(portText);
    if (!port)
        return std::nullopt;
    a.port = *port;
    // inet_pton takes exactly the dotted quad (no octal or short forms) and the IPv6 forms.
    unsigned char bytes[sizeof(in6_addr)];
    const QByteArray host = a.host.toLatin1();
    if (host.contains('\0') || a.host != QString::fromLatin1(host) ||
        inet_pton(a.ipv6 ? AF_INET6 : AF_INET, host.constData(), bytes) != 1)
        return std::nullopt;
    return a;
}

QString ListenAddress::withPort(int otherPort) const
{
    if (systemd)
        return QStringLiteral("systemd");
    return (ipv6 ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2")).arg(host).arg(otherPort);
}

bool ListenAddress::isLoopback() const
{
    socklen_t size = 0;
    const sockaddr_storage s = socketAddress(&size);
    if (ipv6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(s);
        return IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
    }
    const auto &a = reinterpret_cast<const sockaddr_in &>(s);
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
}

bool ListenAddress::isUnspecified() const
{
    socklen_t size = 0;
    const sockaddr_storage s = socketAddress(&size);
    if (ipv6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(s);
        return IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr);
    }
    const auto &a = reinterpret_cast<const sockaddr_in &>(s);
    return a.sin_addr.s_addr == htonl(INADDR_ANY);
}

sockaddr_storage ListenAddress::socketAddress(socklen_t *size) const
{
    sockaddr_storage s{};
    const QByteArray h = host.toLatin1();
    if (ipv6) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(s);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(quint16(port));
        // parse() checked the form: a failure here leaves the unspecified address.
        [[maybe_unused]] const int ok = inet_pton(AF_INET6, h.constData(), &a.sin6_addr);
        *size = sizeof a;
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(s);
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        [[maybe_unused]] const int ok = inet_pton(AF_INET, h.constData(), &a.sin_addr);
        *size = sizeof a;
    }
    return s;
}

std::vector<UniqueFd> systemdSockets(QString &error)
{
    std::vector<UniqueFd> sockets;
    const int count = sd_listen_fds(1);
    if (count <= 0) {
        error = count == 0 ? QStringLiteral("systemd passed no socket (start serve from a .socket "
                                            "unit, or under systemd-socket-activate)")
                           : QStringLiteral("cannot take systemd's sockets: %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(-count)));
        return sockets;
    }
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd)
        sockets.emplace_back(fd);
    for (const UniqueFd &fd : sockets) {
        // A datagram or a Unix socket is no web server's, nor is one that does not listen.
        const bool tcp = sd_is_socket_inet(fd.get(), AF_UNSPEC, SOCK_STREAM, 1, 0) > 0;
        const int flags = fcntl(fd.get(), F_GETFL);
        if (!tcp || flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
            fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
            error = QStringLiteral("systemd passed descriptor %1, which is not a listening TCP "
                                   "socket (ListenStream= in the .socket unit)")
                        .arg(fd.get());
            return {};
        }
    }
    return sockets;
}

std::optional<ListenAddress> boundAddress(int fd)
{
    sockaddr_storage s{};
    socklen_t size = sizeof s;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&s), &size) != 0)
        return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    ListenAddress a;
    if (s.ss_family == AF_INET6) {
        const auto &in = reinterpret_cast<const sockaddr_in6 &>(s);
        a.ipv6 = true;
        a.port = ntohs(in.sin6_port);
        if (!inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text))
            return std::nullopt;
    } else if (s.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(s);
        a.port = ntohs(in.sin_port);
        if (!inet_ntop(AF_INET, &in.sin_addr, text, sizeof text))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    a.host = QString::fromLatin1(text);
    return a;
}

} // namespace vt480::sys
