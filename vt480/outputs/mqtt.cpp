// SPDX-License-Identifier: MIT
#include "mqtt.h"

#include <QFileInfo>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace vt480 {

namespace {

using mqtt::offlinePayload;
// The largest packet the broker may send us, announced in MQTT 5's CONNECT: what we read is
// an announcement, our own sync and the old configs per reading, each well under it. The
// broker drops anything bigger for us; one that does not is cut off by the relay before the
// packet's body (MQTT 3.1.1, which cannot announce it, is held to it the same way).
constexpr int maxIncomingPacket = 16 * 1024;

std::once_flag libraryInit;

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

MqttPublisher::MqttPublisher(MqttSettings settings, Site &site, std::string password,
                             Report report, Report failed)
    : m_settings(std::move(settings)), m_site(site), m_password(std::move(password)),
      m_report(std::move(report)), m_failed(std::move(failed)), m_outbox(m_settings),
      m_relay(maxIncomingPacket), m_migration(m_settings)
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
        return QStringLiteral("cannot set up the MQTT client: %1").arg(mqtt::libraryReason(MOSQ_ERR_ERRNO));
    m_site.mqttPublishing(m_settings.url());
    mosquitto_connect_callback_set(m_client, connectCallback);
    mosquitto_disconnect_callback_set(m_client, disconnectCallback);
    mosquitto_publish_callback_set(m_client, publishCallback);
    mosquitto_message_callback_set(m_client, messageCallback);

    const QByteArray bridge = mqtt::bridgeTopic(m_settings).toUtf8();
    int rc = mosquitto_will_set(m_client, bridge.constData(), int(offlinePayload.size()), offlinePayload.data(),
                                1, true);
    if (rc == MOSQ_ERR_SUCCESS && !m_settings.user.isEmpty())
        rc = mosquitto_username_pw_set(m_client, m_settings.user.toUtf8().constData(),
                                       m_password.empty() ? nullptr : m_password.c_str());
    if (rc == MOSQ_ERR_SUCCESS)
        rc = announceMaxPacket(m_client, m_settings.keepAliveS);
    if (rc != MOSQ_ERR_SUCCESS)
        return QStringLiteral("cannot set up the MQTT client: %1").arg(mqtt::libraryReason(rc));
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
        m_outbox.meterChanged(line.port(), meter);
    }
    wake();
}

void MqttPublisher::lineGone(const QString &port)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_outbox.lineGone(port);
    }
    wake();
}

void MqttPublisher::queueAll()
{
    // m_mutex is held: then Site's (lines()) and each LineState's (snapshot()), in that order.
    std::map<QString, LineSnapshot> lines;
    for (const SiteLine &line : m_site.lines())
        lines.emplace(line.state->port(), line.state->snapshot());
    m_outbox.queueAll(lines);
}

int MqttPublisher::startChecks()
{
    std::vector<qint32> serials;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        serials = m_migration.toAsk(m_outbox.unchecked());
    }
    const QByteArray sync = mqtt::syncTopic(m_settings).toUtf8();
    for (const qint32 serial : serials) {
        // The broker sends what it keeps under the filter at once, then handles our sync:
        // when the sync comes back, every old config it holds has come before it.
        const QByteArray filter = mqtt::legacyFilter(m_settings, serial).toUtf8();
        if (const int rc = mosquitto_subscribe(m_client, nullptr, filter.constData(), 0);
            rc != MOSQ_ERR_SUCCESS)
            return rc;
        const QByteArray payload = mqtt::LegacyMigration::syncPayload(serial);
        ++m_handed;
        if (const int rc = mosquitto_publish(m_client, nullptr, sync.constData(),
                                             int(payload.size()), payload.constData(), 0, false);
            rc != MOSQ_ERR_SUCCESS)
            return rc;
    }
    return MOSQ_ERR_SUCCESS;
}

void MqttPublisher::finishCheck(qint32 serial)
{
    const std::optional<std::vector<mqtt::LegacyMigration::Publication>> sequence =
        m_migration.finish(serial);
    if (!sequence)
        return;
    for (const auto &[topic, payload] : *sequence)
        publishNow(topic, payload);
    const QByteArray filter = mqtt::legacyFilter(m_settings, serial).toUtf8();
    // Failing, the filter only stays until the connection ends.
    [[maybe_unused]] const int rc = mosquitto_unsubscribe(m_client, nullptr, filter.constData());
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_outbox.checked(serial);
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
    m_migration.reset();
    if (!m_settings.discovery.isEmpty()) {
        // Without the first a restarted Home Assistant is not served again until our next
        // connection; without the second no device config goes out.
        for (const QString &topic : {mqtt::statusTopic(m_settings),
                                     mqtt::syncTopic(m_settings)}) {
            const QByteArray t = topic.toUtf8();
            if (const int rc = mosquitto_subscribe(m_client, nullptr, t.constData(), 0);
                rc != MOSQ_ERR_SUCCESS)
                m_report(QStringLiteral("MQTT: cannot subscribe to %1: %2")
                             .arg(topic, mqtt::libraryReason(rc)));
        }
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_outbox.queueForgotten();
    queueAll();
}

// Home Assistant started: it reads the retained configs, but asks again by this.
void MqttPublisher::onAnnouncement()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_outbox.announced();
    }
    announceIfDue();
}

void MqttPublisher::announceIfDue()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_outbox.announcementTurn())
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
    if (payload == "online" && topic == mqtt::statusTopic(p->m_settings).toStdString()) {
        p->onAnnouncement();
    } else if (topic == mqtt::syncTopic(p->m_settings).toStdString()) {
        if (const std::optional<qint32> serial = mqtt::LegacyMigration::syncSerial(payload))
            p->finishCheck(*serial);
    } else {
        p->m_migration.oldConfig(topic, payload);
    }
}

} // namespace vt480
