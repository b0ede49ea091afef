// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QVector>

namespace vt480 {

// The broker and the topics, as the command line gives them.
struct MqttSettings
{
    static constexpr int plainPort = 1883; // mqtt://
    static constexpr int tlsPort = 8883;   // mqtts://

    QString host;
    int port = plainPort;
    bool tls = false;       // mqtts: the broker's certificate and host name are verified
    QString user;           // empty: no user name
    QString passwordFile;   // empty: no password; its content is never printed
    QString caFile;         // mqtts: the CAs to verify the broker with; empty: the system's
    QString topic = QStringLiteral("vt480");
    QString discovery = QStringLiteral("homeassistant"); // empty: no discovery
    // This serve among others on the broker, one topic level: its own bridge availability.
    QString instance = QStringLiteral("vt480");
    int intervalMs = 10000; // each meter's state at most this often; 0: after every pass
    QString statusUrl;      // the status page as others reach it, for the devices; empty: none
    QVector<qint32> forget; // serial numbers whose devices are removed on each connection
    // The keep-alive asked of the broker: a serve that hangs or is cut off is taken for gone,
    // and its last will sent, within 1.5 times it.
    int keepAliveS = 30;
    // The longest pause between a line's passes (serve sets it from its lines): with the
    // interval, how often a meter's state comes at the least.
    int slowestPassMs = 0;

    bool operator==(const MqttSettings &o) const;
    bool operator!=(const MqttSettings &o) const { return !(*this == o); }

    // mqtt://HOST:PORT or mqtts://HOST:PORT, for messages.
    QString url() const;
};

} // namespace vt480
