// SPDX-License-Identifier: MIT
#include "mqtturl.h"

#include "mqtt.h"

#include <QUrl>

namespace vt480 {

std::optional<MqttBroker> parseMqttUrl(const QString &text, QString &error)
{
    // Any '@' is user information, or a mistake next to it: a URL that QUrl finds invalid (a
    // bad port, say) reports no user information, and its text, password and all, would be
    // echoed below. No broker URL that is accepted has one.
    if (text.contains(QLatin1Char('@'))) {
        error = QStringLiteral("--mqtt: a user or password in the URL; give --mqtt-user and "
                               "--mqtt-password-file");
        return std::nullopt;
    }
    const QUrl u(text, QUrl::StrictMode);
    MqttBroker b;
    b.tls = u.scheme() == QLatin1String("mqtts");
    if (!u.isValid() || (!b.tls && u.scheme() != QLatin1String("mqtt")) || u.host().isEmpty() ||
        !(u.path().isEmpty() || u.path() == QLatin1String("/")) || u.hasQuery() ||
        u.hasFragment() || u.port() == 0) {
        error = QStringLiteral("--mqtt %1: give mqtt://HOST[:PORT] or mqtts://HOST[:PORT]").arg(text);
        return std::nullopt;
    }
    b.host = u.host();
    b.port = u.port(b.tls ? MqttSettings::tlsPort : MqttSettings::plainPort);
    return b;
}

} // namespace vt480
