// SPDX-License-Identifier: MIT
#include "mqttmigration.h"

#include "mqttpayloads.h"
#include "mqtttopics.h"
#include "record.h"

#include <QJsonDocument>

namespace vt480::mqtt {

std::vector<qint32> LegacyMigration::toAsk(const std::set<qint32> &unchecked)
{
    std::vector<qint32> serials;
    for (const qint32 serial : unchecked) {
        if (m_asking.emplace(serial, std::set<size_t>()).second)
            serials.push_back(serial);
    }
    return serials;
}

void LegacyMigration::oldConfig(std::string_view topic, std::string_view payload)
{
    const QByteArray migrate = migratePayload();
    if (payload.empty() || payload == std::string_view(migrate.constData(), size_t(migrate.size())))
        return;
    for (auto &[serial, readings] : m_asking) {
        for (size_t i = 0; i < quantities.size(); ++i) {
            if (topic == legacyTopic(m_settings, serial, i).toStdString())
                readings.insert(i);
        }
    }
}

std::optional<std::vector<LegacyMigration::Publication>> LegacyMigration::finish(qint32 serial)
{
    const auto it = m_asking.find(serial);
    if (it == m_asking.end())
        return std::nullopt;
    // Once: a second echo of the same sync finds nothing left to move.
    const std::set<size_t> old = std::exchange(it->second, {});
    std::vector<Publication> sequence;
    sequence.reserve(2 * old.size() + 1);
    for (const size_t i : old)
        sequence.emplace_back(legacyTopic(m_settings, serial, i), migratePayload());
    sequence.emplace_back(
        deviceTopic(m_settings, serial),
        QJsonDocument(deviceConfig(m_settings, serial)).toJson(QJsonDocument::Compact));
    for (const size_t i : old)
        sequence.emplace_back(legacyTopic(m_settings, serial, i), QByteArray());
    return sequence;
}

QByteArray LegacyMigration::syncPayload(qint32 serial)
{
    return QByteArray::number(serial);
}

std::optional<qint32> LegacyMigration::syncSerial(std::string_view payload)
{
    // Our own echo: a serial number, never more than a few digits.
    if (payload.size() > 11)
        return std::nullopt;
    bool ok = false;
    const qint32 serial = QByteArray(payload.data(), int(payload.size())).toInt(&ok);
    return ok ? std::optional<qint32>(serial) : std::nullopt;
}

} // namespace vt480::mqtt
