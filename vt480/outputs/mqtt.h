// SPDX-License-Identifier: MIT
#pragma once

#include "mqttrelay.h"
#include "site.h"
#include "selfpipe.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

struct mosquitto;
struct mosquitto_message;
struct ssl_ctx_st;

// vt480 serve's MQTT side: each meter's readings, its availability and Home Assistant's
// discovery configs, published to a broker through libmosquitto.
namespace vt480 {

// The broker and the topics, as the command line gives them.
struct MqttSettings
{
    static constexpr int plainPort = 1883; // mqtt://
    static constexpr int tlsPort = 8883;   // mqtts://

    QString host;
    int port = plainPort;
    bool tls = false;       // mqtts: the broker's certificate and host name are verified
    QString user;           // empty: no user name
    QString passwordFile;   // empty: no password; its content is never printed
    QString caFile;         // mqtts: the CAs to verify the broker with; empty: the system's
    QString topic = QStringLiteral("vt480");
    QString discovery = QStringLiteral("homeassistant"); // empty: no discovery
    // This serve among others on the broker, one topic level: its own bridge availability.
    QString instance = QStringLiteral("vt480");
    int intervalMs = 10000; // each meter's state at most this often; 0: after every pass
    QString statusUrl;      // the status page as others reach it, for the devices; empty: none
    QVector<qint32> forget; // serial numbers whose devices are removed on each connection
    // The keep-alive asked of the broker: a serve that hangs or is cut off is taken for gone,
    // and its last will sent, within 1.5 times it.
    int keepAliveS = 30;
    // The longest pause between a line's passes (serve sets it from its lines): with the
    // interval, how often a meter's state comes at the least.
    int slowestPassMs = 0;

    bool operator==(const MqttSettings &o) const;
    bool operator!=(const MqttSettings &o) const { return !(*this == o); }

    // mqtt://HOST:PORT or mqtts://HOST:PORT, for messages.
    QString url() const;
};

// Topics and payloads, as pure functions of the settings and the meters.
namespace mqtt {

QString stateTopic(const MqttSettings &s, qint32 serial);
QString availabilityTopic(const MqttSettings &s, qint32 serial);
// PREFIX/bridge/INSTANCE/availability: this serve's own.
QString bridgeTopic(const MqttSettings &s);
// PREFIX/bridge/INSTANCE/sync: what serve sends itself, to learn that the broker has sent
// everything before it.
QString syncTopic(const MqttSettings &s);
// DISCOVERY/device/vt480_<serial>/config: the meter's one retained config.
QString deviceTopic(const MqttSettings &s, qint32 serial);
// DISCOVERY/sensor/vt480_<serial>/<reading>/config for quantities[reading]: where earlier
// versions put a config per reading, migrated from and then cleared.
QString legacyTopic(const MqttSettings &s, qint32 serial, size_t reading);
// The payload that tells Home Assistant an entity moves to a device config.
QByteArray migratePayload();

// The retained device config of a meter: the device, the origin, the shared state and
// availability topics, and the components, the ten readings and the diagnostic sensors (the
// port and the id come with the state, so that a meter moved keeps its config).
QJsonObject deviceConfig(const MqttSettings &s, qint32 serial);
// The readings' expire_after in the device config: two of the longer of the state interval and
// the slowest line's pause, and a margin of 30 s for a pass over many meters, in seconds. A
// meter whose states stop (a hung serve, a cut-off publisher) is unavailable then in Home
// Assistant, even while its retained availability still says online.
int expireAfterS(const MqttSettings &s);
// The state of a meter after a good pass: its record as vt480 read --format json gives it, with
// its failed passes, the median time of its exchanges and the port.
QJsonObject stateJson(const MeterState &meter, const QString &port);
// The median of the exchange times in ms, interpolated within its bucket; none before any.
std::optional<double> medianExchangeMs(const ExchangeTimes &times);

// The instance name when none is given: the host's and the port's, in the characters a topic
// level and Home Assistant's ids take (letters, digits, '-', '_'), the same on every start.
QString defaultInstance(const QString &hostName, const QString &port);
// Whether a given instance name is one topic level: not empty, no '/', '+', '#' or NUL.
bool validInstance(const QString &name);

// The reconnection back-off, from 1 s doubling up to 30 s.
constexpr int firstRetryMs = 1000;
constexpr int lastRetryMs = 30000;
// The wait before reconnecting to a broker that accepted the connection and then lost it
// `uptime` later, when the wait before that connection was `retryMs`: halved for every 5 s
// it stayed up, so that a broker that drops us at once keeps the back-off growing, while one
// restarted after a connection of 30 s or more (or a shorter one after a short outage) is
// reconnected to within a second or two.
int retryAfterConnection(int retryMs, std::chrono::milliseconds uptime);

} // namespace mqtt

// Publishes the lines' states as each pass changes them. The polling thread only records the
// newest message of each topic and wakes the publisher's own thread, which owns the
// connection: a broker that is down or stalled never holds up the polling, and what waits for it is one message per
// topic, however long it is away. The thread connects, reconnects with a back-off of 1 s
// doubling up to 30 s, and reports each change of the connection through `report`. When the
// thread cannot go on (its wait fails), it says why through `failed`, once, and ends.
class MqttPublisher
{
public:
    using Report = std::function<void(const QString &text)>;

    // `site` outlives the publisher; a line's port goes with each of its meters' states.
    // `password`: the content of the password file (empty: none).
    MqttPublisher(MqttSettings settings, Site &site, std::string password, Report report,
                  Report failed = {});
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher &) = delete;
    MqttPublisher &operator=(const MqttPublisher &) = delete;

    // Starts the thread; a message when the client cannot be set up (a CA file that cannot
    // be read), empty otherwise.
    QString start();

    // A pass over a meter of `line` changed its state (LineState's listener, on the line's
    // polling thread).
    void meterChanged(const LineState &line, const MeterState &meter);
    // The line on `port` is served no more: its meters are offline, and forgotten.
    void lineGone(const QString &port);

private:
    // What has been announced of a meter: the device whose discovery went out, and its
    // availability, so that each change is published once.
    struct Announced
    {
        qint32 serial = 0;
        bool online = false;
        // The rate of its states: when the last went out, and the newest that waits for its
        // turn (empty: none).
        std::optional<std::chrono::steady_clock::time_point> stateSent; // none: never
        QByteArray heldState;
    };
    struct Message
    {
        QByteArray payload;
        bool retain = false;
    };

    // Under m_mutex: the newest message of a topic, replacing one that waits.
    void queue(const QString &topic, const QByteArray &payload, bool retain);
    void queueDiscovery(qint32 serial);
    void queueAvailability(const Announced &m);
    void queueState(Announced &m, QByteArray state, std::chrono::steady_clock::time_point now);
    // Under m_mutex: the held states whose turn has come; the ms until the next one's turn (0:
    // one was queued and waits to be handed on).
    int releaseHeld();
    // Under m_mutex: everything a broker that has just (re)connected, or a Home Assistant
    // that has just started, needs: configs, availability and the newest states.
    void queueAll();
    void wake();

    // On the publisher's thread.
    void run();
    bool openConnection();
    // How long the connection stayed up after the broker accepted it; none if it never did.
    std::optional<std::chrono::milliseconds> serveConnection();
    bool waitFailed(const char *what);
    int flush();
    void waitFor(int ms);
    void closeConnection();
    void onConnect(int rc);
    void onDisconnect(int rc);
    void onAnnouncement();
    void announceIfDue();
    // The migration from the configs per reading: each meter's old topics asked for, then
    // the broker's answer awaited (its echo of our sync), then the sequence sent.
    int startChecks();
    void onLegacyConfig(std::string_view topic, std::string_view payload);
    void finishCheck(qint32 serial);
    int publishNow(const QString &topic, const QByteArray &payload);
    void reportDown(const QString &reason);
    // One wait on the library's socket, the relay's and the nudge, and what each then wants;
    // the library's error, if any.
    int pollOnce(int waitMs);
    // Why the connection ended, when the relay or the connect time-out knows better than the
    // library.
    QString relayReason() const;

    static void connectCallback(mosquitto *, void *self, int rc);
    static void disconnectCallback(mosquitto *, void *self, int rc);
    static void publishCallback(mosquitto *, void *self, int mid);
    static void messageCallback(mosquitto *, void *self, const mosquitto_message *m);

    const MqttSettings m_settings;
    Site &m_site; // read for what to publish; told of the broker and the connection
    const std::string m_password;
    const Report m_report;
    const Report m_failed;

    // Guards what the polling thread and the publisher's thread share. Lock order: this, then
    // Site's, then a LineState's (queueAll reads the site's lines with it held); never taken
    // with either of those held (a LineState calls meterChanged after letting its own go).
    std::mutex m_mutex;
    // By port and unit id: the meters that answered.
    std::map<std::pair<QString, int>, Announced> m_announced;
    std::map<std::string, Message> m_pending;     // by topic: the newest not yet handed on
    // Serial numbers whose device config goes out only after the old topics were looked at,
    // and those whose were; for the life of the process.
    std::set<qint32> m_unchecked;
    std::set<qint32> m_checked;

    // The publisher's thread alone.
    mosquitto *m_client = nullptr;
    ssl_ctx_st *m_tls = nullptr; // mqtts://: the context that verifies the broker
    mqtt::BrokerRelay m_relay;
    std::chrono::steady_clock::time_point m_openedAt{};
    QString m_timedOut; // why the connection was given up before the broker accepted it
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    sys::SelfPipe m_wake; // the polling thread's nudge
    bool m_open = false;      // a socket to the broker
    bool m_connected = false; // the broker accepted us
    bool m_wasConnected = false;
    bool m_speak311 = false; // the broker refused MQTT 5
    long m_handed = 0;        // messages handed to libmosquitto since the connection opened
    long m_written = 0;       // and written to the socket
    QString m_refusal;        // why the broker refused us, from its answer
    QString m_lastDown;       // the last failure reported, so that each is said once
    // Home Assistant's announcements: when everything was last sent for one, and whether one
    // came since that waits for its turn.
    std::chrono::steady_clock::time_point m_announced0{};
    bool m_announcementDue = false;
    // On this connection: the meters whose old topics were asked for, and the readings whose
    // old configs the broker holds.
    std::map<qint32, std::set<size_t>> m_checking;
};

} // namespace vt480
