// SPDX-License-Identifier: MIT
#pragma once

#include "mqttsettings.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace vt480::mqtt {

// The move from the configs per reading that earlier versions left retained to the one device
// config, as Home Assistant has it: for each meter first seen, its old topics are asked for
// (a subscription to legacyFilter), the broker's answer awaited (its echo of our sync, which
// comes after everything it keeps there), and then the sequence published. What goes on with
// the broker is the publisher's; this keeps what one connection has learnt.
class LegacyMigration
{
public:
    // A retained publication of the sequence.
    using Publication = std::pair<QString, QByteArray>;

    // `settings` outlives the migration.
    explicit LegacyMigration(const MqttSettings &settings) : m_settings(settings) {}

    // A new connection: nothing asked yet.
    void reset() { m_asking.clear(); }
    // Of `unchecked`, those not yet asked for on this connection, marked asked.
    std::vector<qint32> toAsk(const std::set<qint32> &unchecked);
    // A message under an old config's topic: counted when it is one serve itself left there
    // (not empty, not already a migration) for a meter being asked for.
    void oldConfig(std::string_view topic, std::string_view payload);
    // The sync for `serial` came back: the sequence to publish, in order (each old entity told
    // that it moves, the device config that takes it over, the old topics cleared); none when
    // it was not asked for on this connection.
    std::optional<std::vector<Publication>> finish(qint32 serial);
    // Our own sync's payload for a serial number, and the serial number read back from one
    // (none: not ours).
    static QByteArray syncPayload(qint32 serial);
    static std::optional<qint32> syncSerial(std::string_view payload);

private:
    const MqttSettings &m_settings;
    // The meters asked for, and the readings whose old configs the broker holds.
    std::map<qint32, std::set<size_t>> m_asking;
};

} // namespace vt480::mqtt
