// SPDX-License-Identifier: MIT
#include "mqtt.h"

#include <QFileInfo>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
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

QString reason(int rc)
{
    // The library reports a connection that ended without a system error this way too.
    if (rc == MOSQ_ERR_ERRNO && errno == 0)
        return QStringLiteral("the connection ended without a reason (is it an MQTT broker?)");
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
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

namespace mqtt {

int retryAfterConnection(int retryMs, std::chrono::milliseconds uptime)
{
    const auto halvings = uptime / halvingUptime;
    // Past 30 s nothing is left of the longest wait.
    const int shifted = halvings >= 15 ? 0 : retryMs >> halvings;
    return std::max(shifted, firstRetryMs);
}

} // namespace mqtt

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
            waitMs = m_outbox.releaseHeld();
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
        std::optional<std::pair<std::string, mqtt::Message>> taken;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            taken = m_outbox.take();
        }
        if (!taken)
            return MOSQ_ERR_SUCCESS;
        const auto &next = *taken;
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
    m_migration.reset();
    if (!m_settings.discovery.isEmpty()) {
        // Without the first a restarted Home Assistant is not served again until our next
        // connection; without the second no device config goes out.
        for (const QString &topic : {mqtt::statusTopic(m_settings),
                                     mqtt::syncTopic(m_settings)}) {
            const QByteArray t = topic.toUtf8();
            if (const int rc = mosquitto_subscribe(m_client, nullptr, t.constData(), 0);
                rc != MOSQ_ERR_SUCCESS)
                m_report(QStringLiteral("MQTT: cannot subscribe to %1: %2").arg(topic, reason(rc)));
        }
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_outbox.queueForgotten();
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
