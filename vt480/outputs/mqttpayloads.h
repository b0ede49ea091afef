// SPDX-License-Identifier: MIT
#pragma once

#include "linestate.h"
#include "mqttsettings.h"

#include <QJsonObject>
#include <QString>

#include <optional>

// What serve publishes, as pure functions of the settings and the meters.
namespace vt480::mqtt {

// The retained device config of a meter: the device, the origin, the shared state and
// availability topics, and the components, the ten readings and the diagnostic sensors (the
// port and the id come with the state, so that a meter moved keeps its config).
QJsonObject deviceConfig(const MqttSettings &s, qint32 serial);
// The readings' expire_after in the device config: two of the longer of the state interval and
// the slowest line's pause, and a margin of 30 s for a pass over many meters, in seconds. A
// meter whose states stop (a hung serve, a cut-off publisher) is unavailable then in Home
// Assistant, even while its retained availability still says online.
int expireAfterS(const MqttSettings &s);
// The state of a meter: its newest good record as vt480 read --format json gives it, with its
// failed passes, the median time of its exchanges, the port, and what is wrong with it.
QJsonObject stateJson(const MeterState &meter, const QString &port);
// The Problem sensor's state: the meter's problem, or "OK" while it has none.
QString problemText(const MeterState &meter);
// The median of the exchange times in ms, interpolated within its bucket; none before any.
std::optional<double> medianExchangeMs(const ExchangeTimes &times);

} // namespace vt480::mqtt
