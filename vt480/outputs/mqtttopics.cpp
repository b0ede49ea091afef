// SPDX-License-Identifier: MIT
#include "mqtttopics.h"

#include "record.h"

namespace vt480 {

bool MqttSettings::operator==(const MqttSettings &o) const
{
    return host == o.host && port == o.port && tls == o.tls && user == o.user &&
           passwordFile == o.passwordFile && caFile == o.caFile && topic == o.topic &&
           discovery == o.discovery && instance == o.instance && intervalMs == o.intervalMs &&
           statusUrl == o.statusUrl && forget == o.forget && keepAliveS == o.keepAliveS &&
           slowestPassMs == o.slowestPassMs;
}

QString MqttSettings::url() const
{
    return QStringLiteral("%1://%2:%3")
        .arg(tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), host)
        .arg(port);
}

namespace mqtt {

namespace {

QString serialText(qint32 serial)
{
    return QString::number(serial);
}

} // namespace

QString stateTopic(const MqttSettings &s, qint32 serial)
{
    return s.topic + QLatin1Char('/') + serialText(serial) + QStringLiteral("/state");
}

QString availabilityTopic(const MqttSettings &s, qint32 serial)
{
    return s.topic + QLatin1Char('/') + serialText(serial) + QStringLiteral("/availability");
}

QString bridgeTopic(const MqttSettings &s)
{
    return s.topic + QStringLiteral("/bridge/") + s.instance + QStringLiteral("/availability");
}

QString syncTopic(const MqttSettings &s)
{
    return s.topic + QStringLiteral("/bridge/") + s.instance + QStringLiteral("/sync");
}

QString statusTopic(const MqttSettings &s)
{
    return s.discovery + QStringLiteral("/status");
}

QString deviceTopic(const MqttSettings &s, qint32 serial)
{
    return QStringLiteral("%1/device/vt480_%2/config").arg(s.discovery, serialText(serial));
}

QString legacyTopic(const MqttSettings &s, qint32 serial, size_t reading)
{
    return QStringLiteral("%1/sensor/vt480_%2/%3/config")
        .arg(s.discovery, serialText(serial), QLatin1String(quantities.at(reading).key));
}

QString legacyFilter(const MqttSettings &s, qint32 serial)
{
    return QStringLiteral("%1/sensor/vt480_%2/+/config").arg(s.discovery, serialText(serial));
}

QByteArray availabilityPayload(bool online)
{
    const std::string_view p = online ? onlinePayload : offlinePayload;
    return QByteArray(p.data(), int(p.size()));
}

QByteArray migratePayload()
{
    return QByteArrayLiteral(R"({"migrate_discovery":true})");
}

QString defaultInstance(const QString &hostName, const QString &port)
{
    // A device's path without /dev/, so that /dev/ttyUSB0 and /dev/serial/by-id/... read well.
    QString p = port;
    if (p.startsWith(QLatin1String("/dev/")))
        p = p.mid(5);
    QString name = (hostName.isEmpty() ? QStringLiteral("localhost") : hostName) +
                   QLatin1Char('-') + p;
    for (QChar &c : name) {
        const bool kept = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                          (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                          (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                          c == QLatin1Char('-') || c == QLatin1Char('_');
        if (!kept)
            c = QLatin1Char('_');
    }
    return name;
}

bool validInstance(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char('+')) && !name.contains(QLatin1Char('#')) &&
           !name.contains(QChar(0));
}

} // namespace mqtt

} // namespace vt480
