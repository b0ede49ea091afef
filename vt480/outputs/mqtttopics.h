// SPDX-License-Identifier: MIT
#pragma once

#include "mqttsettings.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <string_view>

// Where serve publishes and what it listens to, as pure functions of the settings.
namespace vt480::mqtt {

QString stateTopic(const MqttSettings &s, qint32 serial);
QString availabilityTopic(const MqttSettings &s, qint32 serial);
// PREFIX/bridge/INSTANCE/availability: this serve's own.
QString bridgeTopic(const MqttSettings &s);
// PREFIX/bridge/INSTANCE/sync: what serve sends itself, to learn that the broker has sent
// everything before it.
QString syncTopic(const MqttSettings &s);
// DISCOVERY/status: where Home Assistant announces that it has (re)started.
QString statusTopic(const MqttSettings &s);
// DISCOVERY/device/vt480_<serial>/config: the meter's one retained config.
QString deviceTopic(const MqttSettings &s, qint32 serial);
// DISCOVERY/sensor/vt480_<serial>/<reading>/config for quantities[reading]: where earlier
// versions put a config per reading, migrated from and then cleared.
QString legacyTopic(const MqttSettings &s, qint32 serial, size_t reading);
// DISCOVERY/sensor/vt480_<serial>/+/config: every old config of a meter.
QString legacyFilter(const MqttSettings &s, qint32 serial);
// The availability payloads, of each meter and of the bridge (the last will's too).
inline constexpr std::string_view onlinePayload = "online";
inline constexpr std::string_view offlinePayload = "offline";
QByteArray availabilityPayload(bool online);
// The payload that tells Home Assistant an entity moves to a device config.
QByteArray migratePayload();

// The instance name when none is given: the host's and the port's, in the characters a topic
// level and Home Assistant's ids take (letters, digits, '-', '_'), the same on every start.
QString defaultInstance(const QString &hostName, const QString &port);
// Whether a given instance name is one topic level: not empty, no '/', '+', '#' or NUL.
bool validInstance(const QString &name);

} // namespace vt480::mqtt
