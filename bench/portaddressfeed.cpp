// SPDX-License-Identifier: MIT
#include "inputfeeds.h"

#include "portaddress.h"

namespace inputfeeds {

namespace {

bool same(const PortAddress &a, const PortAddress &b)
{
    return a.kind == b.kind && a.device == b.device && a.host == b.host && a.tcpPort == b.tcpPort;
}

std::string checkNetwork(const QString &text, const PortAddress &a)
{
    const QString scheme = a.kind == PortAddress::Kind::Tcp ? QStringLiteral("tcp://")
                                                              : QStringLiteral("rtu+tcp://");
    if (!text.startsWith(scheme))
        return "a network kind other than its scheme's";
    if (a.host.isEmpty())
        return "a network address without a host";
    for (const QChar c : a.host) {
        // A NUL would cut the name short on its way to the resolver, a blank or a control
        // character would only fail there.
        if (c.isSpace() || c.category() == QChar::Other_Control || c.unicode() == 0)
            return "a host with a blank or control character";
    }
    if (a.tcpPort < 1 || a.tcpPort > 65535)
        return "a port out of 1..65535";
    if (!text.mid(scheme.size()).contains(QLatin1Char(':')) &&
        (a.kind != PortAddress::Kind::Tcp || a.tcpPort != 502))
        return "no port given, and not tcp:// on 502";
    const QString host = a.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + a.host + QLatin1Char(']')
                                                           : a.host;
    const auto back = PortAddress::parse(scheme + host + QLatin1Char(':') + QString::number(a.tcpPort));
    if (!back || !same(*back, a))
        return "its own text does not parse back to the same";
    return {};
}

} // namespace

std::string portAddress(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    QString why;
    const auto a = PortAddress::parse(text, &why);
    const auto quiet = PortAddress::parse(text);
    if (a.has_value() != quiet.has_value() || (a && !same(*a, *quiet)))
        return "another outcome without a reason asked for";
    if (isNetworkPort(text) != (a && a->isNetwork()))
        return "isNetworkPort disagrees with parse";
    if (!a)
        return why.isEmpty() ? "refused without a reason" : std::string();
    if (!why.isEmpty())
        return "a reason although it was taken";
    if (a->isNetwork())
        return checkNetwork(text, *a);
    if (text.isEmpty() || text.contains(QLatin1String("://")) || a->device != text)
        return "a device that is not the whole text, or has a scheme";
    return {};
}

} // namespace inputfeeds
