// SPDX-License-Identifier: MIT
#include "mqtturl.h"

#include "mqtt.h"

#include <QUrl>

namespace vt480 {

namespace {

// What is wrong with a URL without an '@', in words of its own: none of the text is repeated,
// as a password may be anywhere in a URL mistyped (mqtt://user:PASSWORD, mqtt://host:PASSWORD,
// mqtt://host?password=PASSWORD). Empty: nothing.
QString faultOf(const QUrl &u, bool tls)
{
    if (!u.isValid())
        return QStringLiteral("not a URL, or a port that is not a number from 1 to 65535");
    if (!tls && u.scheme() != QLatin1String("mqtt"))
        return QStringLiteral("a scheme other than mqtt:// or mqtts://");
    if (u.host().isEmpty())
        return QStringLiteral("no host");
    if (!(u.path().isEmpty() || u.path() == QLatin1String("/")))
        return QStringLiteral("a path after the host");
    if (u.hasQuery())
        return QStringLiteral("a query (?...) after the host");
    if (u.hasFragment())
        return QStringLiteral("a fragment (#...) after the host");
    if (u.port() == 0)
        return QStringLiteral("port 0");
    return {};
}

} // namespace

std::optional<MqttBroker> parseMqttUrl(const QString &text, QString &error)
{
    // Any '@' is user information, or a mistake next to it: a URL that QUrl finds invalid (a
    // bad port, say) reports no user information. No broker URL that is accepted has one.
    if (text.contains(QLatin1Char('@'))) {
        error = QStringLiteral("--mqtt: a user or password in the URL; give --mqtt-user and "
                               "--mqtt-password-file");
        return std::nullopt;
    }
    const QUrl u(text, QUrl::StrictMode);
    MqttBroker b;
    b.tls = u.scheme() == QLatin1String("mqtts");
    if (const QString fault = faultOf(u, b.tls); !fault.isEmpty()) {
        error = QStringLiteral("--mqtt: %1 (the URL is not repeated: it may hold a password); "
                               "give mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
                    .arg(fault);
        return std::nullopt;
    }
    b.host = u.host();
    b.port = u.port(b.tls ? MqttSettings::tlsPort : MqttSettings::plainPort);
    return b;
}

} // namespace vt480
