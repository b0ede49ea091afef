// SPDX-License-Identifier: MIT
#include "mqtt.h"

#include "formats.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vt480 {

namespace {

// How Home Assistant classes each reading, in the order of `quantities`; the unit comes from
// there, and the energies (the counters) are total_increasing, the others measurements.
struct SensorClass
{
    // Serves only the check in sameKeys(); the topics and configs take their key from
    // `quantities`.
    const char *key;
    const char *deviceClass;
    const char *name;
};
// A row too many does not compile; a missing one leaves a null key, which sameKeys() cannot read
// at compile time, so that fails the build as well.
constexpr std::array<SensorClass, quantities.size()> sensorClasses{{
    {"voltage_v", "voltage", "Voltage"},
    {"current_a", "current", "Current"},
    {"frequency_hz", "frequency", "Frequency"},
    {"power_factor", "power_factor", "Power factor"},
    {"import_kwh", "energy", "Imported energy"},
    {"export_kwh", "energy", "Exported energy"},
    {"total_kwh", "energy", "Total energy"},
    {"active_w", "power", "Active power"},
    {"reactive_var", "reactive_power", "Reactive power"},
    {"apparent_va", "apparent_power", "Apparent power"},
}};

// Compares the keys of both tables row by row at compile time, since discoveryConfig() joins them
// by index.
constexpr bool sameKeys()
{
    for (size_t i = 0; i < quantities.size(); ++i) {
        const char *a = quantities[i].key;
        const char *b = sensorClasses[i].key;
        while (*a && *a == *b) {
            ++a;
            ++b;
        }
        // The loop ends at the first difference or at the end of `a`. A key that is only the start
        // of the other is caught here: its closing 0 differs from the other's next character.
        if (*a != *b)
            return false;
    }
    return true;
}
// With the rows out of step, a reading would be announced under another one's name and device
// class.
static_assert(sameKeys(), "sensorClasses follows quantities");

constexpr int keepAliveS = 60;
// The wait doubles after each failure up to lastRetryMs: 1, 2, 4, 8, 16, then 30 s from there on.
constexpr int firstRetryMs = 1000;
constexpr int lastRetryMs = 30000;
// Messages handed to libmosquitto and not yet written: more wait here, one per topic, so that
// a stalled broker holds at most these in the library beside the socket's buffer.
constexpr long maxInFlight = 64;

// The library's set-up is global to the process, so it is done once however many publishers are
// made.
std::once_flag libraryInit;

QString serialText(qint32 serial)
{
    return QString::number(serial);
}

// Call it straight after the failed call: for MOSQ_ERR_ERRNO the text comes from errno, which a
// later call may overwrite.
QString reason(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

// Leaves out user and password, as the result goes into messages.
QString MqttSettings::url() const
{
    return QStringLiteral("%1://%2:%3")
        .arg(tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), host)
        .arg(port);
}

namespace mqtt {

// Built on the serial number, not the unit id, so a meter keeps its topics when its id changes:
// topic "a" and serial 12 give a/12/state.
QString stateTopic(const MqttSettings &s, qint32 serial)
{
    return s.topic + QLatin1Char('/') + serialText(serial) + QStringLiteral("/state");
}

QString availabilityTopic(const MqttSettings &s, qint32 serial)
{
    return s.topic + QLatin1Char('/') + serialText(serial) + QStringLiteral("/availability");
}

// One topic for the whole publisher, also used for the last will. A serial number is written in
// digits, so no meter's topics can fall under "bridge".
QString bridgeTopic(const MqttSettings &s)
{
    return s.topic + QStringLiteral("/bridge/availability");
}

// The same meter and reading give the same topic again, so a config sent anew replaces the
// retained one. An index beyond `quantities` throws, by at().
QString discoveryTopic(const MqttSettings &s, qint32 serial, size_t reading)
{
    return QStringLiteral("%1/sensor/vt480_%2/%3/config")
        .arg(s.discovery, serialText(serial), QLatin1String(quantities.at(reading).key));
}

QJsonObject discoveryConfig(const MqttSettings &s, const QString &port, int unitId,
                            qint32 serial, size_t reading)
{
    const Quantity &q = quantities.at(reading);
    const SensorClass &c = sensorClasses.at(reading);
    const QString key = QLatin1String(q.key);
    // Serial number and key alone identify the entity; unit id and port appear just in the display
    // name, so changing them creates no second device.
    const QString device = QStringLiteral("vt480_") + serialText(serial);
    // The template picks the reading out of the state's JSON by its key, so the two must use the
    // same names. With mode "all" an entity is available only while both topics say online: the
    // meter's own follows its passes, the bridge's covers the loss of this process.
    QJsonObject o{
        {QStringLiteral("unique_id"), device + QLatin1Char('_') + key},
        {QStringLiteral("object_id"), device + QLatin1Char('_') + key},
        {QStringLiteral("name"), QLatin1String(c.name)},
        {QStringLiteral("state_topic"), stateTopic(s, serial)},
        {QStringLiteral("value_template"), QStringLiteral("{{ value_json.%1 }}").arg(key)},
        {QStringLiteral("availability"),
         QJsonArray{QJsonObject{{QStringLiteral("topic"), availabilityTopic(s, serial)}},
                    QJsonObject{{QStringLiteral("topic"), bridgeTopic(s)}}}},
        {QStringLiteral("availability_mode"), QStringLiteral("all")},
        {QStringLiteral("device_class"), QLatin1String(c.deviceClass)},
        {QStringLiteral("state_class"),
         q.counter ? QStringLiteral("total_increasing") : QStringLiteral("measurement")},
        {QStringLiteral("device"),
         QJsonObject{
             {QStringLiteral("identifiers"), QJsonArray{device}},
             {QStringLiteral("name"),
              QStringLiteral("VT480 %1 (id %2 on %3)").arg(serialText(serial)).arg(unitId).arg(port)},
             {QStringLiteral("model"), QStringLiteral("VT480")},
             {QStringLiteral("manufacturer"), QStringLiteral("Vantrel")},
             {QStringLiteral("serial_number"), serialText(serial)},
         }},
    };
    // A quantity with an empty unit is announced without the field, not with an empty text.
    if (*q.unit)
        o.insert(QStringLiteral("unit_of_measurement"), QLatin1String(q.unit));
    return o;
}

} // namespace mqtt

// Opens no connection; start() does the set-up that can fail and begins the thread.
MqttPublisher::MqttPublisher(MqttSettings settings, QString port, std::string password,
                             Report report)
    : m_settings(std::move(settings)), m_port(std::move(port)), m_password(std::move(password)),
      m_report(std::move(report))
{
    std::call_once(libraryInit, [] { mosquitto_lib_init(); });
}

MqttPublisher::~MqttPublisher()
{
    // Not joinable when start() was not called or returned an error.
    if (m_thread.joinable()) {
        // Set before the wake, so the woken thread sees it. The join comes before the client is
        // destroyed and the pipe closed, because the thread uses both until it ends.
        m_stop = true;
        wake();
        m_thread.join();
    }
    if (m_client)
        mosquitto_destroy(m_client);
    for (int fd : m_wake) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Returns an empty text on success, otherwise the reason. What was set up before a failure is left
// to the destructor.
QString MqttPublisher::start()
{
    // Non-blocking at both ends: wake() must not stall the polling thread on a full pipe, and the
    // loops that drain it end when a read finds it empty.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    // A client id of its own, so that a second serve on the same broker does not take this
    // one's session over; a clean session, as every state is sent anew after a reconnect.
    const QByteArray id = "vt480-serve-" + QByteArray::number(qint64(::getpid()));
    // `this` comes back as `self` in the static callbacks.
    m_client = mosquitto_new(id.constData(), true, this);
    if (!m_client)
        return QStringLiteral("cannot set up the MQTT client: %1").arg(reason(MOSQ_ERR_ERRNO));
    mosquitto_connect_callback_set(m_client, connectCallback);
    mosquitto_disconnect_callback_set(m_client, disconnectCallback);
    mosquitto_publish_callback_set(m_client, publishCallback);
    mosquitto_message_callback_set(m_client, messageCallback);
    mosquitto_log_callback_set(m_client, logCallback);

    const QByteArray bridge = mqtt::bridgeTopic(m_settings).toUtf8();
    // Must be set before connecting, as the will travels with the connection request. The broker
    // publishes it when the connection ends without a disconnect; 7 is the length of "offline",
    // sent with QoS 1 and retained.
    int rc = mosquitto_will_set(m_client, bridge.constData(), 7, "offline", 1, true);
    // Without a user name the password is not used.
    if (rc == MOSQ_ERR_SUCCESS && !m_settings.user.isEmpty())
        rc = mosquitto_username_pw_set(m_client, m_settings.user.toUtf8().constData(),
                                       m_password.empty() ? nullptr : m_password.c_str());
    if (rc != MOSQ_ERR_SUCCESS)
        return QStringLiteral("cannot set up the MQTT client: %1").arg(reason(rc));
    if (m_settings.tls) {
        const QByteArray ca = QFile::encodeName(m_settings.caFile);
        // Checked here so that the message names the option and the file, not just a library
        // error.
        if (!ca.isEmpty() && !QFileInfo(m_settings.caFile).isReadable())
            return QStringLiteral("cannot read --mqtt-ca %1").arg(m_settings.caFile);
        // The broker's certificate is verified against the CA file, or the system's CAs, and
        // its name against the host: tls_insecure stays off.
        rc = mosquitto_tls_set(m_client, ca.isEmpty() ? nullptr : ca.constData(),
                               ca.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        // 1 is SSL_VERIFY_PEER: the handshake fails when the broker's certificate does not verify.
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(m_client, 1, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return QStringLiteral("cannot set up TLS for %1: %2").arg(m_settings.url(), reason(rc));
    }
    // Started last: from here on the client is used by this thread alone until the destructor has
    // joined it.
    m_thread = std::thread([this] { run(); });
    return {};
}

PollEvents MqttPublisher::events()
{
    PollEvents e;
    e.record = [this](const Record &r) { passSucceeded(r); };
    e.passFailed = [this](const QDateTime &, int id, const Failure &) { passFailed(id); };
    return e;
}

// Runs on the polling's thread and only queues; the sending is left to the publisher's thread, so
// a slow broker does not delay a pass.
void MqttPublisher::passSucceeded(const Record &record)
{
    const QByteArray state =
        QJsonDocument(formats::jsonObject(record)).toJson(QJsonDocument::Compact);
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        Meter &m = m_meters[record.unitId];
        if (m.known && m.serial != record.serial) {
            // Another meter at this id: the one it replaced is gone, and this one is a new
            // device.
            m.online = false;
            queueAvailability(m);
            // Clears `known` and `online`, so both branches below run for the new meter: when
            // serial 12 replaces 11, 11 goes offline and 12 is announced and set online.
            m = Meter();
        }
        if (!m.known) {
            m.known = true;
            m.serial = record.serial;
            queueDiscovery(record.unitId, m);
        }
        if (!m.online) {
            m.online = true;
            queueAvailability(m);
        }
        // Kept so that queueAll() can send it again after a reconnect.
        m.state = state;
        // Not retained: the broker hands a later subscriber no old reading as if it were current.
        queue(mqtt::stateTopic(m_settings, m.serial), state, false);
    }
    wake();
}

void MqttPublisher::passFailed(int unitId)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_meters.find(unitId);
        // Only the first failure after a good pass is published. A meter that has not answered yet
        // has no serial number, and so no topic.
        if (it == m_meters.end() || !it->second.online)
            return;
        it->second.online = false;
        queueAvailability(it->second);
    }
    wake();
}

// The caller holds m_mutex. A message still waiting on the same topic is replaced, so after a long
// outage the newest state goes out, not a backlog.
void MqttPublisher::queue(const QString &topic, const QByteArray &payload, bool retain)
{
    m_pending[topic.toStdString()] = Message{payload, retain};
}

void MqttPublisher::queueDiscovery(int unitId, const Meter &m)
{
    if (m_settings.discovery.isEmpty())
        return;
    for (size_t i = 0; i < quantities.size(); ++i) {
        const QJsonObject config = mqtt::discoveryConfig(m_settings, m_port, unitId, m.serial, i);
        queue(mqtt::discoveryTopic(m_settings, m.serial, i),
              QJsonDocument(config).toJson(QJsonDocument::Compact), true);
    }
}

void MqttPublisher::queueAvailability(const Meter &m)
{
    queue(mqtt::availabilityTopic(m_settings, m.serial),
          m.online ? QByteArrayLiteral("online") : QByteArrayLiteral("offline"), true);
}

// The caller holds m_mutex. Queues everything a new connection or a restarted Home Assistant
// needs; the states are left out for the latter, as the next good pass brings them.
void MqttPublisher::queueAll(bool withStates)
{
    queue(mqtt::bridgeTopic(m_settings), QByteArrayLiteral("online"), true);
    for (const auto &[id, m] : m_meters) {
        if (!m.known)
            continue;
        queueDiscovery(id, m);
        queueAvailability(m);
        if (withStates && m.online)
            queue(mqtt::stateTopic(m_settings, m.serial), m.state, false);
    }
}

void MqttPublisher::wake()
{
    const char nudge = 1;
    // A full pipe already wakes the thread.
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &nudge, 1);
}

// The thread's body: open, serve until the connection is down, wait, try again. Stopping leaves
// the loop from any of these steps, and the farewell is sent last.
void MqttPublisher::run()
{
    bool first = true;
    int retryMs = firstRetryMs;
    while (!m_stop) {
        if (!openConnection(first)) {
            waitFor(retryMs);
            retryMs = std::min(retryMs * 2, lastRetryMs);
            continue;
        }
        // Cleared only once an attempt has begun, since mosquitto_reconnect_async() reuses the
        // host and port given to the first one.
        first = false;
        if (serveConnection())
            retryMs = firstRetryMs; // it was accepted: the next failure starts the back-off anew
        if (m_stop)
            break;
        waitFor(retryMs);
        retryMs = std::min(retryMs * 2, lastRetryMs);
    }
    closeConnection();
}

// True means that an attempt is under way, not that the broker has accepted it; onConnect() learns
// that later.
bool MqttPublisher::openConnection(bool first)
{
    // Both texts belong to one attempt; left over, they would be reported as the reason for the
    // next failure.
    m_refusal.clear();
    m_libraryError.clear();
    const QByteArray host = m_settings.host.toUtf8();
    // Without waiting for the connection: a host that drops every packet must not hold up a
    // stop; the connection goes on in serveConnection()'s loop.
    const int rc = first ? mosquitto_connect_async(m_client, host.constData(), m_settings.port,
                                                   keepAliveS)
                         : mosquitto_reconnect_async(m_client);
    if (rc != MOSQ_ERR_SUCCESS) {
        onDisconnect(rc);
        return false;
    }
    m_open = true;
    // What the old connection had not written is no longer reported as written, and would take up
    // room under maxInFlight for good.
    m_handed = m_written = 0;
    return true;
}

// Drives the client until the connection is down or a stop is asked for. Returns whether the
// broker accepted it in between, which decides if the back-off starts anew.
bool MqttPublisher::serveConnection()
{
    bool accepted = false;
    while (m_open && !m_stop) {
        // Asked for in each round. While there is no socket the descriptor is negative, and poll()
        // passes over it.
        pollfd fds[2] = {{mosquitto_socket(m_client), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // Only with something to write: a socket is writable nearly all the time, and poll() would
        // return at once in every round.
        if (mosquitto_want_write(m_client))
            fds[0].events |= POLLOUT;
        // A second at most, for the keep-alive.
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR)
            break;
        // The bytes carry nothing, they only end the sleep. Left in the pipe they would end each
        // later one too.
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
        int rc = MOSQ_ERR_SUCCESS;
        // A hang-up or error is read as well, so that the library meets the failure and returns
        // it.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
            rc = mosquitto_loop_read(m_client, 1);
        if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT))
            rc = mosquitto_loop_write(m_client, 1);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop_misc(m_client);
        // Until the broker has accepted the connection, messages stay in m_pending, where newer
        // ones can still replace them.
        if (rc == MOSQ_ERR_SUCCESS && m_connected)
            rc = flush();
        // Remembered apart, because onDisconnect() clears m_connected.
        accepted = accepted || m_connected;
        if (rc != MOSQ_ERR_SUCCESS && m_open) // the library has not reported it yet
            onDisconnect(rc);
    }
    return accepted;
}

// Hands over waiting messages while there is room: with 64 handed over and 60 written, 4 more may
// go. A full window is no error; the rest follows in a later round.
int MqttPublisher::flush()
{
    while (m_handed - m_written < maxInFlight) {
        std::pair<std::string, Message> next;
        {
            // Held just to take one message out, not while publishing, so the polling's thread
            // does not wait for the network.
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_pending.empty())
                return MOSQ_ERR_SUCCESS;
            auto node = m_pending.extract(m_pending.begin());
            next = {std::move(node.key()), std::move(node.mapped())};
        }
        // Counted before the call, as the library may write the message and run publishCallback()
        // from within it.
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

// A wake for a new message does not cut the back-off short: the pipe is drained and the rest is
// slept. Only m_stop ends it early.
void MqttPublisher::waitFor(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_stop) {
        // Worked out anew after each wake: woken 400 ms into 1000, it sleeps another 600. Less
        // than a millisecond rounds down to 0 and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd fd{m_wake[0], POLLIN, 0};
        if (::poll(&fd, 1, int(left.count())) > 0) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
    }
}

void MqttPublisher::closeConnection()
{
    if (!m_connected)
        return;
    // A clean end sends no last will: say so ourselves.
    const QByteArray bridge = mqtt::bridgeTopic(m_settings).toUtf8();
    mosquitto_publish(m_client, nullptr, bridge.constData(), 7, "offline", 1, true);
    mosquitto_disconnect(m_client);
    // The farewell still has to get through the socket. Two seconds at most, so that a stalled
    // broker cannot hold up the destructor's join.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (m_open && std::chrono::steady_clock::now() < end) {
        pollfd fd{mosquitto_socket(m_client), POLLIN, 0};
        if (mosquitto_want_write(m_client))
            fd.events |= POLLOUT;
        // A negative descriptor means that the library has closed the socket already.
        if (fd.fd < 0 || ::poll(&fd, 1, 200) < 0)
            break;
        if ((fd.revents & POLLOUT) && mosquitto_loop_write(m_client, 1) != MOSQ_ERR_SUCCESS)
            break;
        if ((fd.revents & POLLIN) && mosquitto_loop_read(m_client, 1) != MOSQ_ERR_SUCCESS)
            break;
    }
}

void MqttPublisher::onConnect(int rc)
{
    // Only the text is kept here; onDisconnect() prefers it to the plain reason when the
    // connection then goes down.
    if (rc != 0) {
        // 4 and 5: a wrong user name or password, or a user the broker does not let in.
        m_refusal = QStringLiteral("the broker refused the connection: %1%2")
                        .arg(QString::fromUtf8(mosquitto_connack_string(rc)),
                             rc == 4 || rc == 5 ? QStringLiteral(" (check --mqtt-user and "
                                                                 "--mqtt-password-file)")
                                                : QString());
        return;
    }
    m_connected = true;
    m_wasConnected = true;
    // Lets a later failure be reported even if its reason is the same as before this connection.
    m_lastDown.clear();
    m_report(QStringLiteral("MQTT: connected to %1").arg(m_settings.url()));
    if (!m_settings.discovery.isEmpty()) {
        // Home Assistant announces its start on this topic. With a clean session the broker
        // forgets the subscription, so it is made on each connection.
        const QByteArray status = (m_settings.discovery + QStringLiteral("/status")).toUtf8();
        mosquitto_subscribe(m_client, nullptr, status.constData(), 0);
    }
    // Taken after m_report has returned, so the callback does not run under the lock.
    const std::lock_guard<std::mutex> lock(m_mutex);
    queueAll(true);
}

// Reached from a failed openConnection(), an error in serveConnection() and the library's
// callback. Clearing m_open keeps the last two from reporting the same loss twice.
void MqttPublisher::onDisconnect(int rc)
{
    const bool wasConnected = m_connected;
    m_open = false;
    m_connected = false;
    // The end was asked for, so there is nothing to report.
    if (m_stop)
        return;
    // The most telling reason wins: the broker's refusal, then the TLS error, then the library's
    // text for the code.
    QString why = m_refusal;
    if (why.isEmpty() && rc == MOSQ_ERR_TLS)
        why = QStringLiteral("TLS handshake failed: the broker's certificate does not verify "
                             "against %1, or does not name %2 (%3)")
                  .arg(m_settings.caFile.isEmpty() ? QStringLiteral("the system's CAs")
                                                   : m_settings.caFile,
                       m_settings.host, m_libraryError);
    if (why.isEmpty())
        why = reason(rc);
    if (wasConnected)
        m_lastDown.clear();
    reportDown(why);
}

void MqttPublisher::reportDown(const QString &reason)
{
    // A broker that stays away is tried again and again, but the same reason is reported once.
    if (reason == m_lastDown)
        return;
    m_lastDown = reason;
    m_report(QStringLiteral("MQTT: %1 %2: %3; trying again, within 30 s")
                 .arg(m_wasConnected ? QStringLiteral("lost") : QStringLiteral("cannot connect to"),
                      m_settings.url(), reason));
}

void MqttPublisher::onMessage(const std::string &topic, const QByteArray &payload)
{
    // Home Assistant started: it reads the retained configs, but asks again by this.
    if (payload != "online" || m_settings.discovery.isEmpty() ||
        QString::fromStdString(topic) != m_settings.discovery + QStringLiteral("/status"))
        return;
    const std::lock_guard<std::mutex> lock(m_mutex);
    queueAll(false);
}

void MqttPublisher::connectCallback(mosquitto *, void *self, int rc)
{
    static_cast<MqttPublisher *>(self)->onConnect(rc);
}

// Ignored when m_open is false, as that loss has been dealt with. A code of 0 would read as
// success in the report, so it becomes a lost connection.
void MqttPublisher::disconnectCallback(mosquitto *, void *self, int rc)
{
    auto *p = static_cast<MqttPublisher *>(self);
    if (p->m_open)
        p->onDisconnect(rc == 0 ? MOSQ_ERR_CONN_LOST : rc);
}

// For QoS 0 the library calls this once the message is written, which makes room in flush().
void MqttPublisher::publishCallback(mosquitto *, void *self, int)
{
    ++static_cast<MqttPublisher *>(self)->m_written;
}

void MqttPublisher::messageCallback(mosquitto *, void *self, const mosquitto_message *m)
{
    // Copied with its length: the payload has no closing 0, and the library frees the message
    // after the callback.
    static_cast<MqttPublisher *>(self)->onMessage(
        m->topic, QByteArray(static_cast<const char *>(m->payload), m->payloadlen));
}

void MqttPublisher::logCallback(mosquitto *, void *self, int level, const char *text)
{
    // OpenSSL's reason for a failed handshake reaches us only here.
    if (level == MOSQ_LOG_ERR)
        static_cast<MqttPublisher *>(self)->m_libraryError = QString::fromUtf8(text);
}

} // namespace vt480
