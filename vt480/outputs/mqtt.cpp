// SPDX-License-Identifier: MIT
#include "mqtt.h"

#include "formats.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <poll.h>
#include <unistd.h>

namespace vt480 {

namespace {

// A broker that has not accepted the connection this long after it was opened (TCP, TLS and
// CONNECT) is given up, and tried again with the back-off.
constexpr auto connectTimeout = std::chrono::seconds(5);
using mqtt::firstRetryMs;
using mqtt::lastRetryMs;
// Each such stretch of a connection halves the back-off: one that a broker drops sooner
// is not taken as working.
constexpr auto halvingUptime = std::chrono::seconds(5);
// However often Home Assistant announces itself, everything is sent again at most this often.
constexpr auto announcementGap = std::chrono::seconds(5);
constexpr std::string_view offline = "offline";
// The largest packet the broker may send us, announced in MQTT 5's CONNECT: what we read is
// an announcement, our own sync and the old configs per reading, each well under it. The
// broker drops anything bigger for us; one that does not is cut off by the relay before the
// packet's body (MQTT 3.1.1, which cannot announce it, is held to it the same way).
constexpr int maxIncomingPacket = 16 * 1024;
// Messages handed to libmosquitto and not yet written: more wait here, one per topic, so that
// a stalled broker holds at most these in the library beside the socket's buffer.
constexpr long maxInFlight = 64;

std::once_flag libraryInit;

QString serialText(qint32 serial)
{
    return QString::number(serial);
}

QString reason(int rc)
{
    // The library reports a connection that ended without a system error this way too.
    if (rc == MOSQ_ERR_ERRNO && errno == 0)
        return QStringLiteral("the connection ended without a reason (is it an MQTT broker?)");
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

// Every old config of a meter.
QByteArray legacyFilter(const MqttSettings &s, qint32 serial)
{
    return QStringLiteral("%1/sensor/vt480_%2/+/config").arg(s.discovery, serialText(serial)).toUtf8();
}

// MQTT 5 with its Maximum Packet Size. libmosquitto takes CONNECT properties only through
// mosquitto_connect_bind_v5(), which would connect at once and block; without a host it
// connects to nothing (MOSQ_ERR_INVAL) but keeps the properties, which the asynchronous
// connections and reconnections then send (libmosquitto 2.0; tst_mqtt sees the broker drop
// a message over the size for us).
int announceMaxPacket(mosquitto *client, int keepAliveS)
{
    int rc = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (rc != MOSQ_ERR_SUCCESS)
        return rc;
    mosquitto_property *properties = nullptr;
    rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                      maxIncomingPacket);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_connect_bind_v5(client, nullptr, 0, keepAliveS, nullptr, properties);
        rc = rc == MOSQ_ERR_INVAL ? MOSQ_ERR_SUCCESS : rc;
    }
    mosquitto_property_free_all(&properties);
    return rc;
}

} // namespace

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

QString deviceTopic(const MqttSettings &s, qint32 serial)
{
    return QStringLiteral("%1/device/vt480_%2/config").arg(s.discovery, serialText(serial));
}

QString legacyTopic(const MqttSettings &s, qint32 serial, size_t reading)
{
    return QStringLiteral("%1/sensor/vt480_%2/%3/config")
        .arg(s.discovery, serialText(serial), QLatin1String(quantities.at(reading).key));
}

QByteArray migratePayload()
{
    return QByteArrayLiteral(R"({"migrate_discovery":true})");
}

QJsonObject deviceConfig(const MqttSettings &s, qint32 serial)
{
    const QString device = QStringLiteral("vt480_") + serialText(serial);
    // The entity's id as Home Assistant names it, and the id that keeps its history: both
    // from the serial number, never from the device's name.
    const auto ids = [&device](QJsonObject c, const QString &key) {
        c.insert(QStringLiteral("p"), QStringLiteral("sensor"));
        c.insert(QStringLiteral("unique_id"), device + QLatin1Char('_') + key);
        c.insert(QStringLiteral("default_entity_id"),
                 QStringLiteral("sensor.") + device + QLatin1Char('_') + key);
        return c;
    };
    const auto field = [](const QString &key) {
        return QStringLiteral("{{ value_json.%1 }}").arg(key);
    };
    QJsonObject components;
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
        components.insert(key, ids(c, key));
    }
    const QString diagnostic = QStringLiteral("diagnostic");
    components.insert(QStringLiteral("last_pass"),
                      ids(QJsonObject{{QStringLiteral("name"), QStringLiteral("Last good pass")},
                                      {QStringLiteral("value_template"), field(QStringLiteral("time"))},
                                      {QStringLiteral("device_class"), QStringLiteral("timestamp")},
                                      {QStringLiteral("entity_category"), diagnostic}},
                          QStringLiteral("last_pass")));
    components.insert(QStringLiteral("failed_passes"),
                      ids(QJsonObject{{QStringLiteral("name"), QStringLiteral("Failed passes")},
                                      {QStringLiteral("value_template"),
                                       field(QStringLiteral("failed_passes"))},
                                      {QStringLiteral("state_class"), QStringLiteral("total_increasing")},
                                      {QStringLiteral("entity_category"), diagnostic}},
                          QStringLiteral("failed_passes")));
    components.insert(QStringLiteral("exchange_ms"),
                      ids(QJsonObject{{QStringLiteral("name"), QStringLiteral("Median exchange time")},
                                      {QStringLiteral("value_template"),
                                       field(QStringLiteral("exchange_ms"))},
                                      {QStringLiteral("device_class"), QStringLiteral("duration")},
                                      {QStringLiteral("unit_of_measurement"), QStringLiteral("ms")},
                                      {QStringLiteral("state_class"), QStringLiteral("measurement")},
                                      {QStringLiteral("suggested_display_precision"), 1},
                                      {QStringLiteral("entity_category"), diagnostic}},
                          QStringLiteral("exchange_ms")));
    // The port as the state, the meter's id on it as an attribute.
    components.insert(QStringLiteral("port"),
                      ids(QJsonObject{{QStringLiteral("name"), QStringLiteral("Port")},
                                      {QStringLiteral("value_template"), field(QStringLiteral("port"))},
                                      {QStringLiteral("json_attributes_topic"), stateTopic(s, serial)},
                                      {QStringLiteral("json_attributes_template"),
                                       QStringLiteral("{{ {'id': value_json.id} | tojson }}")},
                                      {QStringLiteral("entity_category"), diagnostic}},
                          QStringLiteral("port")));

    QJsonObject dev{
        {QStringLiteral("identifiers"), QJsonArray{device}},
        {QStringLiteral("name"), QStringLiteral("VT480 %1").arg(serialText(serial))},
        {QStringLiteral("model"), QStringLiteral("VT480")},
        {QStringLiteral("manufacturer"), QStringLiteral("Vantrel")},
        {QStringLiteral("serial_number"), serialText(serial)},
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

QJsonObject stateJson(const MeterState &meter, const QString &port)
{
    QJsonObject o = meter.newest ? formats::jsonObject(*meter.newest) : QJsonObject();
    o.insert(QStringLiteral("failed_passes"), meter.failedPasses);
    const std::optional<double> median = medianExchangeMs(meter.exchanges);
    o.insert(QStringLiteral("exchange_ms"),
             median ? QJsonValue(std::round(*median * 10) / 10) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("port"), port);
    return o;
}

int retryAfterConnection(int retryMs, std::chrono::milliseconds uptime)
{
    const auto halvings = uptime / halvingUptime;
    // Past 30 s nothing is left of the longest wait.
    const int shifted = halvings >= 15 ? 0 : retryMs >> halvings;
    return std::max(shifted, firstRetryMs);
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

MqttPublisher::MqttPublisher(MqttSettings settings, Site &site, std::string password,
                             Report report, Report failed)
    : m_settings(std::move(settings)), m_site(site), m_password(std::move(password)),
      m_report(std::move(report)), m_failed(std::move(failed)), m_relay(maxIncomingPacket)
{
    std::call_once(libraryInit, [] { mosquitto_lib_init(); });
}

MqttPublisher::~MqttPublisher()
{
    if (m_thread.joinable()) {
        m_stop = true;
        wake();
        m_thread.join();
    }
    m_relay.close();
    if (m_client)
        mosquitto_destroy(m_client);
    SSL_CTX_free(m_tls);
}

QString MqttPublisher::start()
{
    if (!m_wake.setupError().isEmpty())
        return QStringLiteral("cannot set up the MQTT client: %1").arg(m_wake.setupError());
    // A client id of its own, so that a second serve on the same broker does not take this
    // one's session over; a clean session, as every state is sent anew after a reconnect.
    const QByteArray id = "vt480-serve-" + QByteArray::number(qint64(::getpid()));
    m_client = mosquitto_new(id.constData(), true, this);
    if (!m_client)
        return QStringLiteral("cannot set up the MQTT client: %1").arg(reason(MOSQ_ERR_ERRNO));
    m_site.mqttPublishing(m_settings.url());
    mosquitto_connect_callback_set(m_client, connectCallback);
    mosquitto_disconnect_callback_set(m_client, disconnectCallback);
    mosquitto_publish_callback_set(m_client, publishCallback);
    mosquitto_message_callback_set(m_client, messageCallback);

    const QByteArray bridge = mqtt::bridgeTopic(m_settings).toUtf8();
    int rc = mosquitto_will_set(m_client, bridge.constData(), int(offline.size()), offline.data(),
                                1, true);
    if (rc == MOSQ_ERR_SUCCESS && !m_settings.user.isEmpty())
        rc = mosquitto_username_pw_set(m_client, m_settings.user.toUtf8().constData(),
                                       m_password.empty() ? nullptr : m_password.c_str());
    if (rc == MOSQ_ERR_SUCCESS)
        rc = announceMaxPacket(m_client, m_settings.keepAliveS);
    if (rc != MOSQ_ERR_SUCCESS)
        return QStringLiteral("cannot set up the MQTT client: %1").arg(reason(rc));
    if (m_settings.tls) {
        const QByteArray ca = QFile::encodeName(m_settings.caFile);
        if (!ca.isEmpty() && !QFileInfo(m_settings.caFile).isReadable())
            return QStringLiteral("cannot read --mqtt-ca %1").arg(m_settings.caFile);
        // The session is the relay's (libmosquitto speaks plain MQTT to it): the broker's
        // certificate is verified against the CA file, or the system's CAs, and its name
        // against the host, always.
        m_tls = SSL_CTX_new(TLS_client_method());
        if (!m_tls || SSL_CTX_set_min_proto_version(m_tls, TLS1_2_VERSION) != 1 ||
            SSL_CTX_load_verify_locations(m_tls, ca.isEmpty() ? nullptr : ca.constData(),
                                          ca.isEmpty() ? "/etc/ssl/certs" : nullptr) != 1)
            return QStringLiteral("cannot set up TLS for %1: cannot load %2")
                .arg(m_settings.url(),
                     ca.isEmpty() ? QStringLiteral("the system's CAs") : m_settings.caFile);
        SSL_CTX_set_verify(m_tls, SSL_VERIFY_PEER, nullptr);
    }
    m_thread = std::thread([this] { run(); });
    return {};
}

void MqttPublisher::meterChanged(const LineState &line, const MeterState &meter)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const std::pair<QString, int> key{line.port(), meter.unitId};
        if (meter.up && meter.newest) {
            const qint32 serial = meter.newest->serial;
            auto it = m_announced.find(key);
            if (it != m_announced.end() && it->second.serial != serial) {
                // Another meter at this id: the one it replaced is gone, and this one is a
                // new device.
                it->second.online = false;
                queueAvailability(it->second);
                m_announced.erase(it);
                it = m_announced.end();
            }
            if (it == m_announced.end()) {
                it = m_announced.emplace(key, Announced{serial, false, {}, {}}).first;
                queueDiscovery(serial);
            }
            if (!it->second.online) {
                it->second.online = true;
                queueAvailability(it->second);
            }
            queueState(it->second,
                       QJsonDocument(mqtt::stateJson(meter, line.port()))
                           .toJson(QJsonDocument::Compact),
                       std::chrono::steady_clock::now());
        } else {
            const auto it = m_announced.find(key);
            if (it == m_announced.end() || !it->second.online)
                return;
            it->second.online = false;
            queueAvailability(it->second);
            // The last good pass's values go out now, not after an interval it may never end.
            if (!it->second.heldState.isEmpty()) {
                it->second.stateSent = std::chrono::steady_clock::now();
                queue(mqtt::stateTopic(m_settings, it->second.serial),
                      std::exchange(it->second.heldState, {}), false);
            }
        }
    }
    wake();
}

void MqttPublisher::lineGone(const QString &port)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_announced.begin(); it != m_announced.end();) {
            if (it->first.first != port) {
                ++it;
                continue;
            }
            it->second.online = false;
            queueAvailability(it->second);
            it = m_announced.erase(it);
        }
    }
    wake();
}

void MqttPublisher::queue(const QString &topic, const QByteArray &payload, bool retain)
{
    m_pending[topic.toStdString()] = Message{payload, retain};
}

void MqttPublisher::queueDiscovery(qint32 serial)
{
    if (m_settings.discovery.isEmpty())
        return;
    // The first time, the old configs per reading are looked for first (startChecks).
    if (m_checked.count(serial) == 0) {
        m_unchecked.insert(serial);
        return;
    }
    queue(mqtt::deviceTopic(m_settings, serial),
          QJsonDocument(mqtt::deviceConfig(m_settings, serial)).toJson(QJsonDocument::Compact),
          true);
}

void MqttPublisher::queueAvailability(const Announced &m)
{
    queue(mqtt::availabilityTopic(m_settings, m.serial),
          m.online ? QByteArrayLiteral("online")
                   : QByteArray(offline.data(), int(offline.size())),
          true);
}

void MqttPublisher::queueState(Announced &m, QByteArray state,
                               std::chrono::steady_clock::time_point now)
{
    // At most one state per interval: a newer one replaces the one that waits, and goes out
    // when the interval ends (releaseHeld), so the newest is never left unsent.
    if (m_settings.intervalMs > 0 && m.stateSent &&
        now - *m.stateSent < std::chrono::milliseconds(m_settings.intervalMs)) {
        m.heldState = std::move(state);
        return;
    }
    m.heldState.clear();
    m.stateSent = now;
    queue(mqtt::stateTopic(m_settings, m.serial), state, false);
}

int MqttPublisher::releaseHeld()
{
    const auto now = std::chrono::steady_clock::now();
    const auto interval = std::chrono::milliseconds(m_settings.intervalMs);
    int nextMs = 1000;
    for (auto &[key, m] : m_announced) {
        if (m.heldState.isEmpty())
            continue;
        const auto due = m.stateSent.value_or(now) + interval;
        if (now >= due) {
            queueState(m, std::move(m.heldState), now);
            nextMs = 0; // to be handed on without waiting
        } else {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
            nextMs = std::min(nextMs, int(left.count()) + 1);
        }
    }
    return nextMs;
}

void MqttPublisher::queueAll()
{
    queue(mqtt::bridgeTopic(m_settings), QByteArrayLiteral("online"), true);
    // The newest records from the line states, for the meters announced online.
    std::map<QString, LineSnapshot> lines;
    for (const SiteLine &line : m_site.lines())
        lines.emplace(line.state->port(), line.state->snapshot());
    const auto now = std::chrono::steady_clock::now();
    for (auto &[key, m] : m_announced) {
        const auto &[port, id] = key;
        queueDiscovery(m.serial);
        queueAvailability(m);
        const auto line = lines.find(port);
        if (!m.online || line == lines.end())
            continue;
        for (const MeterState &meter : line->second.meters) {
            if (meter.unitId == id && meter.newest && meter.newest->serial == m.serial) {
                // Sent now, whatever the interval: this is what a new listener waits for.
                m.heldState.clear();
                m.stateSent = now;
                queue(mqtt::stateTopic(m_settings, m.serial),
                      QJsonDocument(mqtt::stateJson(meter, port))
                          .toJson(QJsonDocument::Compact),
                      false);
            }
        }
    }
}

int MqttPublisher::startChecks()
{
    std::vector<qint32> serials;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const qint32 serial : m_unchecked) {
            if (m_checking.count(serial) == 0)
                serials.push_back(serial);
        }
    }
    const QByteArray sync = mqtt::syncTopic(m_settings).toUtf8();
    for (const qint32 serial : serials) {
        m_checking[serial];
        // The broker sends what it keeps under the filter at once, then handles our sync:
        // when the sync comes back, every old config it holds has come before it.
        const QByteArray filter = legacyFilter(m_settings, serial);
        if (const int rc = mosquitto_subscribe(m_client, nullptr, filter.constData(), 0);
            rc != MOSQ_ERR_SUCCESS)
            return rc;
        const QByteArray payload = QByteArray::number(serial);
        ++m_handed;
        if (const int rc = mosquitto_publish(m_client, nullptr, sync.constData(),
                                             int(payload.size()), payload.constData(), 0, false);
            rc != MOSQ_ERR_SUCCESS)
            return rc;
    }
    return MOSQ_ERR_SUCCESS;
}

void MqttPublisher::onLegacyConfig(std::string_view topic, std::string_view payload)
{
    // Only what serve itself left there counts, as it is: a reading's old config, not empty
    // and not already a migration.
    const QByteArray migrate = mqtt::migratePayload();
    if (payload.empty() || payload == std::string_view(migrate.constData(), size_t(migrate.size())))
        return;
    for (auto &[serial, readings] : m_checking) {
        for (size_t i = 0; i < quantities.size(); ++i) {
            if (topic == mqtt::legacyTopic(m_settings, serial, i).toStdString())
                readings.insert(i);
        }
    }
}

void MqttPublisher::finishCheck(qint32 serial)
{
    const auto it = m_checking.find(serial);
    if (it == m_checking.end())
        return;
    const std::set<size_t> old = it->second;
    it->second.clear();
    // As Home Assistant has it: each old entity told that it moves, then the device config
    // that takes it over (the same unique ids), then the old topics cleared.
    for (const size_t i : old)
        publishNow(mqtt::legacyTopic(m_settings, serial, i), mqtt::migratePayload());
    publishNow(mqtt::deviceTopic(m_settings, serial),
               QJsonDocument(mqtt::deviceConfig(m_settings, serial)).toJson(QJsonDocument::Compact));
    for (const size_t i : old)
        publishNow(mqtt::legacyTopic(m_settings, serial, i), QByteArray());
    const QByteArray filter = legacyFilter(m_settings, serial);
    // Failing, the filter only stays until the connection ends.
    [[maybe_unused]] const int rc = mosquitto_unsubscribe(m_client, nullptr, filter.constData());
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_unchecked.erase(serial);
    m_checked.insert(serial);
}

int MqttPublisher::publishNow(const QString &topic, const QByteArray &payload)
{
    ++m_handed;
    const QByteArray t = topic.toUtf8();
    // Retained, like every config; a failure ends the connection, and the next one checks
    // again (the serial number is not marked as checked yet).
    return mosquitto_publish(m_client, nullptr, t.constData(), int(payload.size()),
                             payload.constData(), 0, true);
}

void MqttPublisher::wake()
{
    m_wake.wake();
}

bool MqttPublisher::waitFailed(const char *what)
{
    // Only a broken descriptor set or no memory make poll() fail: nothing to retry.
    m_stop = true;
    if (m_failed)
        m_failed(QStringLiteral("MQTT: %1 failed: %2")
                     .arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno))));
    return false;
}

void MqttPublisher::run()
{
    int retryMs = firstRetryMs;
    while (!m_stop) {
        if (!openConnection()) {
            waitFor(retryMs);
            retryMs = std::min(retryMs * 2, lastRetryMs);
            continue;
        }
        if (const auto uptime = serveConnection())
            retryMs = mqtt::retryAfterConnection(retryMs, *uptime);
        if (m_stop)
            break;
        waitFor(retryMs);
        retryMs = std::min(retryMs * 2, lastRetryMs);
    }
    closeConnection();
}

bool MqttPublisher::openConnection()
{
    m_refusal.clear();
    m_timedOut.clear();
    // A broker of MQTT 3.1.1 only refused our 5: speak its version from now on, without the
    // packet size, which 3.1.1 cannot announce.
    if (m_speak311) {
        // First without the properties kept for 5 (as they were set: connecting to no host).
        const int none =
            mosquitto_connect_bind_v5(m_client, nullptr, 0, m_settings.keepAliveS, nullptr, nullptr);
        const int rc = none == MOSQ_ERR_INVAL
                           ? mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION,
                                                  MQTT_PROTOCOL_V311)
                           : none;
        if (rc != MOSQ_ERR_SUCCESS) {
            onDisconnect(rc);
            return false;
        }
    }
    // To the relay, which connects to the broker without waiting for the connection: a host
    // that drops every packet must not hold up a stop; the connection goes on in
    // serveConnection()'s loop. Port 0: a Unix socket, a new one each time.
    if (const QString why = m_relay.listen(); !why.isEmpty()) {
        m_open = true;
        m_timedOut = QStringLiteral("cannot set up the relay: %1").arg(why);
        onDisconnect(MOSQ_ERR_ERRNO);
        return false;
    }
    const int rc = mosquitto_connect_async(m_client, m_relay.path().constData(), 0,
                                           m_settings.keepAliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        m_relay.stopListening();
        onDisconnect(rc);
        return false;
    }
    // The connection is the relay's from here: libmosquitto reads only what it passes on.
    if (const QString why = m_relay.take(m_tls, m_settings.host, m_settings.port);
        !why.isEmpty()) {
        // Ends the library's side; its callback does not run outside its loop.
        [[maybe_unused]] const int ended = mosquitto_disconnect(m_client);
        m_open = true;
        m_timedOut = why;
        onDisconnect(MOSQ_ERR_ERRNO);
        return false;
    }
    m_openedAt = std::chrono::steady_clock::now();
    m_open = true;
    m_handed = m_written = 0;
    return true;
}

std::optional<std::chrono::milliseconds> MqttPublisher::serveConnection()
{
    std::optional<std::chrono::steady_clock::time_point> accepted;
    while (m_open && !m_stop) {
        int waitMs = 1000; // a second at most, for the keep-alive
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            waitMs = releaseHeld();
        }
        int rc = pollOnce(waitMs);
        if (rc == MOSQ_ERR_INVAL) // the wait failed: the publisher stops
            return std::nullopt;
        if (rc == MOSQ_ERR_SUCCESS && !m_connected && m_relay.active() &&
            std::chrono::steady_clock::now() - m_openedAt > connectTimeout) {
            // A broker that takes the connection and never answers would otherwise be seen
            // only when the keep-alive runs out, as an unknown error.
            m_timedOut = QStringLiteral("no answer within %1 s (%2)")
                             .arg(connectTimeout.count())
                             .arg(m_relay.opening()
                                      ? QStringLiteral("the connection was not made")
                                      : QStringLiteral("no CONNACK to serve's CONNECT"));
            m_relay.close(); // the library reads the end, and reports it
        }
        if (rc == MOSQ_ERR_SUCCESS && m_connected) {
            announceIfDue();
            rc = startChecks();
        }
        if (rc == MOSQ_ERR_SUCCESS && m_connected)
            rc = flush();
        if (!accepted && m_connected)
            accepted = std::chrono::steady_clock::now();
        if (rc != MOSQ_ERR_SUCCESS && m_open) // the library has not reported it yet
            onDisconnect(rc);
    }
    if (!accepted)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - *accepted);
}

int MqttPublisher::pollOnce(int waitMs)
{
    pollfd fds[4] = {{mosquitto_socket(m_client), POLLIN, 0}, {m_wake.readFd(), POLLIN, 0}};
    if (mosquitto_want_write(m_client))
        fds[0].events |= POLLOUT;
    m_relay.pollFds(fds + 2);
    if (::poll(fds, 4, m_relay.more() ? 0 : waitMs) < 0) {
        if (errno == EINTR)
            return MOSQ_ERR_SUCCESS;
        // It stops the publisher: the connection's length no longer matters.
        waitFailed("waiting for the broker");
        return MOSQ_ERR_INVAL;
    }
    if (fds[1].revents & POLLIN)
        m_wake.drain();
    // Failing, the relay closes its end, which the library reads below as the connection's end.
    if (m_relay.active())
        m_relay.handle(fds + 2);
    pollfd library{fds[0].fd, POLLIN, 0};
    // Whatever the relay just passed on is read now, not after another wait.
    const bool readable = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ||
                          (::poll(&library, 1, 0) > 0 && library.revents);
    int rc = MOSQ_ERR_SUCCESS;
    if (readable)
        rc = mosquitto_loop_read(m_client, 1);
    if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT))
        rc = mosquitto_loop_write(m_client, 1);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_loop_misc(m_client);
    return rc;
}

QString MqttPublisher::relayReason() const
{
    if (!m_timedOut.isEmpty())
        return m_timedOut;
    const QString &why = m_relay.reason();
    if (why.startsWith(QLatin1String("TLS: certificate verify failed")))
        return QStringLiteral("TLS handshake failed: the broker's certificate does not verify "
                              "against %1, or does not name %2 (%3)")
            .arg(m_settings.caFile.isEmpty() ? QStringLiteral("the system's CAs")
                                             : m_settings.caFile,
                 m_settings.host, why.mid(5));
    if (why.startsWith(QLatin1String("TLS: ")))
        return QStringLiteral("the broker did not answer TLS (is it a plain listener? use "
                              "mqtt://) (%1)")
            .arg(why.mid(5));
    return why;
}

int MqttPublisher::flush()
{
    while (m_handed - m_written < maxInFlight) {
        std::pair<std::string, Message> next;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_pending.empty())
                return MOSQ_ERR_SUCCESS;
            auto node = m_pending.extract(m_pending.begin());
            next = {std::move(node.key()), std::move(node.mapped())};
        }
        ++m_handed;
        // QoS 0: written once; whatever is lost with a connection is sent anew after the next.
        const int rc = mosquitto_publish(m_client, nullptr, next.first.c_str(),
                                         int(next.second.payload.size()),
                                         next.second.payload.constData(), 0, next.second.retain);
        if (rc != MOSQ_ERR_SUCCESS)
            return rc;
    }
    return MOSQ_ERR_SUCCESS;
}

void MqttPublisher::waitFor(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_stop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        if (m_wake.wait(int(left.count())))
            m_wake.drain();
    }
}

void MqttPublisher::closeConnection()
{
    if (!m_connected)
        return;
    // A clean end sends no last will: say so ourselves.
    const QByteArray bridge = mqtt::bridgeTopic(m_settings).toUtf8();
    // Both at the end of the connection: a failure leaves the last will to say it.
    [[maybe_unused]] const int published = mosquitto_publish(
        m_client, nullptr, bridge.constData(), int(offline.size()), offline.data(), 1, true);
    [[maybe_unused]] const int disconnected = mosquitto_disconnect(m_client);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Until the relay has passed on everything the library wrote before it closed its end.
    while (m_relay.active() && std::chrono::steady_clock::now() < end) {
        if (m_open) {
            if (pollOnce(200) != MOSQ_ERR_SUCCESS && m_open)
                break;
            continue;
        }
        pollfd fds[2];
        m_relay.pollFds(fds);
        if (::poll(fds, 2, 200) < 0)
            break;
        m_relay.handle(fds);
    }
    m_relay.close();
}

void MqttPublisher::onConnect(int rc)
{
    if (rc != 0) {
        // MQTT 5's reason codes; a broker of 3.1.1 answers with its own (1: the version).
        const QString why = QString::fromUtf8(rc < 128 ? mosquitto_connack_string(rc)
                                                       : mosquitto_reason_string(rc));
        QString hint;
        if (rc == 4 || rc == 5 || rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD ||
            rc == MQTT_RC_NOT_AUTHORIZED)
            hint = QStringLiteral(" (check --mqtt-user and --mqtt-password-file)");
        else if ((rc == 1 || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) && !m_speak311) {
            hint = QStringLiteral(" (it takes MQTT 3.1.1 only: serve speaks that from now on)");
            m_speak311 = true;
        }
        m_refusal = QStringLiteral("the broker refused the connection: %1%2").arg(why, hint);
        return;
    }
    m_connected = true;
    m_site.mqttConnected(true);
    m_wasConnected = true;
    m_lastDown.clear();
    m_report(QStringLiteral("MQTT: connected to %1").arg(m_settings.url()));
    m_checking.clear();
    if (!m_settings.discovery.isEmpty()) {
        // Without the first a restarted Home Assistant is not served again until our next
        // connection; without the second no device config goes out.
        for (const QString &topic : {m_settings.discovery + QStringLiteral("/status"),
                                     mqtt::syncTopic(m_settings)}) {
            const QByteArray t = topic.toUtf8();
            if (const int rc = mosquitto_subscribe(m_client, nullptr, t.constData(), 0);
                rc != MOSQ_ERR_SUCCESS)
                m_report(QStringLiteral("MQTT: cannot subscribe to %1: %2").arg(topic, reason(rc)));
        }
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A replaced meter's device, removed as Home Assistant has it: an empty retained config;
    // its old configs and its availability cleared too. One that answers here is announced
    // again below.
    for (const qint32 serial : m_settings.forget) {
        if (m_settings.discovery.isEmpty())
            break;
        queue(mqtt::deviceTopic(m_settings, serial), QByteArray(), true);
        for (size_t i = 0; i < quantities.size(); ++i)
            queue(mqtt::legacyTopic(m_settings, serial, i), QByteArray(), true);
        queue(mqtt::availabilityTopic(m_settings, serial), QByteArray(), true);
    }
    queueAll();
}

void MqttPublisher::onDisconnect(int rc)
{
    const bool wasConnected = m_connected;
    m_open = false;
    m_connected = false;
    m_site.mqttConnected(false);
    if (m_stop)
        return;
    QString why = m_refusal;
    if (why.isEmpty())
        why = relayReason();
    m_relay.close();
    // A TLS listener takes a plain CONNECT for a broken handshake and hangs up before any
    // answer.
    if (why.isEmpty() && !wasConnected && !m_settings.tls && rc == MOSQ_ERR_CONN_LOST)
        why = QStringLiteral("the broker closed the connection at once (is it a TLS listener? "
                             "use mqtts://)");
    if (why.isEmpty())
        why = reason(rc);
    if (wasConnected)
        m_lastDown.clear();
    reportDown(why);
}

void MqttPublisher::reportDown(const QString &reason)
{
    if (reason == m_lastDown)
        return;
    m_lastDown = reason;
    m_report(QStringLiteral("MQTT: %1 %2: %3; trying again, within %4 s")
                 .arg(m_wasConnected ? QStringLiteral("lost") : QStringLiteral("cannot connect to"),
                      m_settings.url(), reason)
                 .arg(lastRetryMs / 1000));
}

// Home Assistant started: it reads the retained configs, but asks again by this.
void MqttPublisher::onAnnouncement()
{
    m_announcementDue = true;
    announceIfDue();
}

void MqttPublisher::announceIfDue()
{
    const auto now = std::chrono::steady_clock::now();
    if (!m_announcementDue || now - m_announced0 < announcementGap)
        return;
    m_announcementDue = false;
    m_announced0 = now;
    const std::lock_guard<std::mutex> lock(m_mutex);
    queueAll(); // the states too: until the next pass it would know none
}

void MqttPublisher::connectCallback(mosquitto *, void *self, int rc)
{
    static_cast<MqttPublisher *>(self)->onConnect(rc);
}

void MqttPublisher::disconnectCallback(mosquitto *, void *self, int rc)
{
    auto *p = static_cast<MqttPublisher *>(self);
    if (p->m_open)
        p->onDisconnect(rc == 0 ? MOSQ_ERR_CONN_LOST : rc);
}

void MqttPublisher::publishCallback(mosquitto *, void *self, int)
{
    ++static_cast<MqttPublisher *>(self)->m_written;
}

void MqttPublisher::messageCallback(mosquitto *, void *self, const mosquitto_message *m)
{
    // Looked at where the library put it, not copied: a broker may send anything, of any size.
    auto *p = static_cast<MqttPublisher *>(self);
    const std::string_view payload(static_cast<const char *>(m->payload),
                                   m->payloadlen > 0 ? std::size_t(m->payloadlen) : 0);
    const std::string_view topic(m->topic ? m->topic : "");
    if (p->m_settings.discovery.isEmpty())
        return;
    if (payload == "online" &&
        topic == (p->m_settings.discovery + QStringLiteral("/status")).toStdString()) {
        p->onAnnouncement();
    } else if (topic == mqtt::syncTopic(p->m_settings).toStdString()) {
        // Our own echo: a serial number, never more than a few digits.
        bool ok = false;
        const qint32 serial =
            payload.size() <= 11 ? QByteArray(payload.data(), int(payload.size())).toInt(&ok) : 0;
        if (ok)
            p->finishCheck(serial);
    } else {
        p->onLegacyConfig(topic, payload);
    }
}

} // namespace vt480
