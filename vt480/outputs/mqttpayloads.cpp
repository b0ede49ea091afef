// SPDX-License-Identifier: MIT
#include "mqttpayloads.h"

#include "formats.h"
#include "mqtttopics.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace vt480::mqtt {

namespace {

// A component of a meter's device config, with the entity's id as Home Assistant names it and
// the id that keeps its history: both from the serial number, never from the device's name.
QJsonObject component(QJsonObject c, qint32 serial, const QString &key)
{
    const QString device = QStringLiteral("vt480_") + QString::number(serial);
    c.insert(QStringLiteral("p"), QStringLiteral("sensor"));
    c.insert(QStringLiteral("unique_id"), device + QLatin1Char('_') + key);
    c.insert(QStringLiteral("default_entity_id"),
             QStringLiteral("sensor.") + device + QLatin1Char('_') + key);
    return c;
}

QString field(const QString &key)
{
    return QStringLiteral("{{ value_json.%1 }}").arg(key);
}

void insertReadings(QJsonObject &components, const MqttSettings &s, qint32 serial)
{
    for (const Quantity &q : quantities) {
        const QString key = QLatin1String(q.key);
        QJsonObject c{
            {QStringLiteral("name"), QLatin1String(q.sensorName)},
            {QStringLiteral("value_template"), field(key)},
            {QStringLiteral("device_class"), QLatin1String(q.sensorClass)},
            {QStringLiteral("state_class"),
             q.counter ? QStringLiteral("total_increasing") : QStringLiteral("measurement")},
            {QStringLiteral("suggested_display_precision"), q.decimals},
        };
        if (*q.unit)
            c.insert(QStringLiteral("unit_of_measurement"), QLatin1String(q.unit));
        c.insert(QStringLiteral("expire_after"), expireAfterS(s));
        components.insert(key, component(c, serial, key));
    }
}

// The diagnostic sensors: `fields` beside its name, its state's field and the entity category.
void insertDiagnostic(QJsonObject &components, qint32 serial, const QString &key,
                      const QString &name, const QString &stateField, QJsonObject fields)
{
    fields.insert(QStringLiteral("name"), name);
    fields.insert(QStringLiteral("value_template"), field(stateField));
    fields.insert(QStringLiteral("entity_category"), QStringLiteral("diagnostic"));
    components.insert(key, component(fields, serial, key));
}

void insertDiagnostics(QJsonObject &components, const MqttSettings &s, qint32 serial)
{
    insertDiagnostic(components, serial, QStringLiteral("last_pass"),
                     QStringLiteral("Last good pass"), QStringLiteral("time"),
                     {{QStringLiteral("device_class"), QStringLiteral("timestamp")}});
    insertDiagnostic(components, serial, QStringLiteral("failed_passes"),
                     QStringLiteral("Failed passes"), QStringLiteral("failed_passes"),
                     {{QStringLiteral("state_class"), QStringLiteral("total_increasing")}});
    insertDiagnostic(components, serial, QStringLiteral("exchange_ms"),
                     QStringLiteral("Median exchange time"), QStringLiteral("exchange_ms"),
                     {{QStringLiteral("device_class"), QStringLiteral("duration")},
                      {QStringLiteral("unit_of_measurement"), QStringLiteral("ms")},
                      {QStringLiteral("state_class"), QStringLiteral("measurement")},
                      {QStringLiteral("suggested_display_precision"), 1}});
    // The port as the state, the meter's id on it as an attribute.
    insertDiagnostic(components, serial, QStringLiteral("port"), QStringLiteral("Port"),
                     QStringLiteral("port"),
                     {{QStringLiteral("json_attributes_topic"), stateTopic(s, serial)},
                      {QStringLiteral("json_attributes_template"),
                       QStringLiteral("{{ {'id': value_json.id} | tojson }}")}});
    // Why the meter fails. Available while this serve is, not only while the meter is: the
    // device's shared availability would hide the cause exactly when there is one.
    insertDiagnostic(components, serial, QStringLiteral("problem"), QStringLiteral("Problem"),
                     QStringLiteral("problem"),
                     {{QStringLiteral("availability"),
                       QJsonArray{QJsonObject{{QStringLiteral("topic"), bridgeTopic(s)}}}}});
}

} // namespace

QJsonObject deviceConfig(const MqttSettings &s, qint32 serial)
{
    QJsonObject components;
    insertReadings(components, s, serial);
    insertDiagnostics(components, s, serial);
    const QString serialText = QString::number(serial);
    QJsonObject dev{
        {QStringLiteral("identifiers"), QJsonArray{QStringLiteral("vt480_") + serialText}},
        {QStringLiteral("name"), QStringLiteral("VT480 %1").arg(serialText)},
        {QStringLiteral("model"), QStringLiteral("VT480")},
        {QStringLiteral("manufacturer"), QStringLiteral("Vantrel")},
        {QStringLiteral("serial_number"), serialText},
    };
    if (!s.statusUrl.isEmpty())
        dev.insert(QStringLiteral("configuration_url"), s.statusUrl);
    return QJsonObject{
        {QStringLiteral("dev"), dev},
        {QStringLiteral("o"),
         QJsonObject{{QStringLiteral("name"), QStringLiteral("vt480")},
                     {QStringLiteral("sw_version"), QStringLiteral(VT480_VERSION)},
                     {QStringLiteral("support_url"), QStringLiteral(VT480_HOMEPAGE)}}},
        {QStringLiteral("state_topic"), stateTopic(s, serial)},
        {QStringLiteral("availability"),
         QJsonArray{QJsonObject{{QStringLiteral("topic"), availabilityTopic(s, serial)}},
                    QJsonObject{{QStringLiteral("topic"), bridgeTopic(s)}}}},
        {QStringLiteral("availability_mode"), QStringLiteral("all")},
        {QStringLiteral("cmps"), components},
    };
}

int expireAfterS(const MqttSettings &s)
{
    constexpr int marginS = 30;
    const int periodMs = std::max(s.intervalMs, s.slowestPassMs);
    return 2 * ((periodMs + 999) / 1000) + marginS;
}

std::optional<double> medianExchangeMs(const ExchangeTimes &times)
{
    if (times.count == 0)
        return std::nullopt;
    const std::vector<double> &bounds = ExchangeTimes::bounds();
    const double half = double(times.count) / 2;
    double below = 0;
    for (size_t i = 0; i < times.buckets.size(); ++i) {
        const auto n = double(times.buckets[i]);
        if (n > 0 && below + n >= half) {
            // Past the last bound nothing is known above it: that bound.
            if (i >= bounds.size())
                return bounds.back() * 1000;
            const double low = i == 0 ? 0 : bounds[i - 1];
            return (low + (bounds[i] - low) * (half - below) / n) * 1000;
        }
        below += n;
    }
    return bounds.back() * 1000;
}

QString problemText(const MeterState &meter)
{
    return meter.problem.isEmpty() ? QStringLiteral("OK") : meter.problem;
}

QJsonObject stateJson(const MeterState &meter, const QString &port)
{
    QJsonObject o = meter.newest ? formats::jsonObject(*meter.newest) : QJsonObject();
    o.insert(QStringLiteral("failed_passes"), meter.failedPasses);
    const std::optional<double> median = medianExchangeMs(meter.exchanges);
    o.insert(QStringLiteral("exchange_ms"),
             median ? QJsonValue(std::round(*median * 10) / 10) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("port"), port);
    o.insert(QStringLiteral("problem"), problemText(meter));
    return o;
}

} // namespace vt480::mqtt
