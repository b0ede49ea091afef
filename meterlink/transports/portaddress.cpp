// SPDX-License-Identifier: MIT
#include "portaddress.h"

#include "textforms.h"

#include <algorithm>

namespace {

std::optional<PortAddress> refuse(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return std::nullopt;
}

// HOST[:PORT] or [ADDRESS][:PORT] into the host and the port's text (none: not given); empty,
// or why it is neither.
QString splitHostPort(const QString &rest, QString &host, std::optional<QString> &portText)
{
    if (rest.startsWith(QLatin1Char('['))) {
        const int close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return QStringLiteral("no ] after the IPv6 address");
        host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (after.startsWith(QLatin1Char(':')))
            portText = after.mid(1);
        else if (!after.isEmpty())
            return QStringLiteral("give the port after the address as ]:PORT");
        return {};
    }
    if (rest.count(QLatin1Char(':')) > 1)
        return QStringLiteral("write an IPv6 address in brackets, such as tcp://[::1]:502");
    const int colon = rest.indexOf(QLatin1Char(':'));
    host = rest.left(colon);
    if (colon >= 0)
        portText = rest.mid(colon + 1);
    return {};
}

} // namespace

bool isNetworkPort(const QString &port)
{
    const auto address = PortAddress::parse(port);
    return address && address->isNetwork();
}

std::optional<PortAddress> PortAddress::parse(const QString &text, QString *why)
{
    const int scheme = text.indexOf(QLatin1String("://"));
    PortAddress a;
    if (scheme < 0) {
        if (text.isEmpty())
            return refuse(why, QStringLiteral("empty port name"));
        a.device = text;
        return a;
    }
    const QString name = text.left(scheme);
    if (name == QLatin1String("tcp"))
        a.kind = Kind::Tcp;
    else if (name == QLatin1String("rtu+tcp"))
        a.kind = Kind::RtuOverTcp;
    else
        return refuse(why, QStringLiteral("unknown scheme %1://; give a device, tcp://HOST[:PORT] "
                                          "or rtu+tcp://HOST:PORT")
                               .arg(name));

    std::optional<QString> portText;
    if (QString fault = splitHostPort(text.mid(scheme + 3), a.host, portText); !fault.isEmpty())
        return refuse(why, fault);
    // A '/' starts a path; a bracket is left over from an IPv6 address written wrong.
    const auto stray = [](QChar c) {
        return c == QLatin1Char('/') || c == QLatin1Char('[') || c == QLatin1Char(']');
    };
    if (a.host.isEmpty() || std::any_of(a.host.begin(), a.host.end(), stray))
        return refuse(why, QStringLiteral("no host name or address"));
    // Such a name would only fail at the resolver, or for a NUL be cut short on the way there.
    if (std::any_of(a.host.begin(), a.host.end(),
                    [](QChar c) { return c.isSpace() || c.category() == QChar::Other_Control; }))
        return refuse(why, QStringLiteral("a blank or control character in the host name"));
    if (!portText) {
        if (a.kind == Kind::RtuOverTcp)
            return refuse(why, QStringLiteral("give the port, as in rtu+tcp://HOST:PORT"));
        a.tcpPort = defaultTcpPort;
        return a;
    }
    const auto port = textforms::parseDecimal(*portText);
    if (!port || *port < 1 || *port > 65535)
        return refuse(why, QStringLiteral("port number \"%1\" not in 1..65535").arg(*portText));
    a.tcpPort = *port;
    return a;
}
