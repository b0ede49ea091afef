// SPDX-License-Identifier: MIT
// MqttPublisher's connection: opened through the relay, served in one wait on its sockets,
// ended cleanly or given up, and tried again with the back-off; what is handed to the library,
// and what is said when the connection goes.
#include "mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <poll.h>

namespace vt480 {

namespace {

// A broker that has not accepted the connection this long after it was opened (TCP, TLS and
// CONNECT) is given up, and tried again with the back-off.
constexpr auto connectTimeout = std::chrono::seconds(5);
using mqtt::firstRetryMs;
using mqtt::lastRetryMs;
using mqtt::offlinePayload;
// Each such stretch of a connection halves the back-off: one that a broker drops sooner
// is not taken as working.
constexpr auto halvingUptime = std::chrono::seconds(5);
// Messages handed to libmosquitto and not yet written: more wait here, one per topic, so that
// a stalled broker holds at most these in the library beside the socket's buffer.
constexpr long maxInFlight = 64;

} // namespace

namespace mqtt {

int retryAfterConnection(int retryMs, std::chrono::milliseconds uptime)
{
    const auto halvings = uptime / halvingUptime;
    // Past 30 s nothing is left of the longest wait.
    const int shifted = halvings >= 15 ? 0 : retryMs >> halvings;
    return std::max(shifted, firstRetryMs);
}

QString libraryReason(int rc)
{
    // The library reports a connection that ended without a system error this way too.
    if (rc == MOSQ_ERR_ERRNO && errno == 0)
        return QStringLiteral("the connection ended without a reason (is it an MQTT broker?)");
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace mqtt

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
        m_client, nullptr, bridge.constData(), int(offlinePayload.size()), offlinePayload.data(), 1, true);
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
        why = mqtt::libraryReason(rc);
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

} // namespace vt480
