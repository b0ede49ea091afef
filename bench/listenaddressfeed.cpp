// SPDX-License-Identifier: MIT
#include "inputfeeds.h"

#include "listenaddress.h"

#include <QHostAddress>

#include <netinet/in.h>

#include <cstring>

namespace inputfeeds {

namespace {

using vt480::sys::ListenAddress;

// The socket address against Qt's reading of the host, `qt`.
std::string checkSocketAddress(const ListenAddress &a, const QHostAddress &qt)
{
    socklen_t size = 0;
    const sockaddr_storage s = a.socketAddress(&size);
    if (a.ipv6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &s, sizeof in6);
        const Q_IPV6ADDR bytes = qt.toIPv6Address();
        if (size != sizeof in6 || in6.sin6_family != AF_INET6 || ntohs(in6.sin6_port) != a.port ||
            std::memcmp(&in6.sin6_addr, bytes.c, sizeof bytes.c) != 0)
            return "the IPv6 socket address is not the address and port parsed";
        return {};
    }
    sockaddr_in in4{};
    std::memcpy(&in4, &s, sizeof in4);
    if (size != sizeof in4 || in4.sin_family != AF_INET || ntohs(in4.sin_port) != a.port ||
        ntohl(in4.sin_addr.s_addr) != qt.toIPv4Address())
        return "the IPv4 socket address is not the address and port parsed";
    return {};
}

} // namespace

std::string listenAddress(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const auto a = ListenAddress::parse(text);
    if (!a)
        return {};
    // The one word that names systemd's sockets, and nothing like it.
    if (a->systemd)
        return text == QLatin1String("systemd") && a->text() == text ? std::string()
                                                                     : "taken for systemd's sockets";
    if (a->port < 0 || a->port > 65535)
        return "port out of range";
    QHostAddress qt;
    if (a->host.contains(QLatin1Char('%')) || !qt.setAddress(a->host) ||
        qt.protocol() != (a->ipv6 ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol))
        return "the host is not a numeric address of its family";
    const auto back = ListenAddress::parse(a->text());
    if (!back || back->host != a->host || back->port != a->port || back->ipv6 != a->ipv6)
        return "its text does not parse back to the same";
    if (std::string problem = checkSocketAddress(*a, qt); !problem.empty())
        return problem;
    // One way only: serve warns about a gateway that others reach, so a loopback address taken
    // for another merely warns needlessly, while the other way round would keep it quiet.
    if (a->isLoopback() && !qt.isLoopback())
        return "loopback, although others reach it";
    return {};
}

} // namespace inputfeeds
