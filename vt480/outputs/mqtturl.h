// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <optional>

namespace vt480 {

// The broker that --mqtt names.
struct MqttBroker
{
    bool tls = false; // mqtts://
    QString host;
    int port = 0;
};

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (a "/" after them allowed; the port by default
// MqttSettings' plainPort or tlsPort). Nothing for any other text, with the usage error of
// --mqtt in `error`, which names what is wrong and never repeats the text: a password may be
// anywhere in a mistyped URL.
std::optional<MqttBroker> parseMqttUrl(const QString &text, QString &error);

} // namespace vt480
