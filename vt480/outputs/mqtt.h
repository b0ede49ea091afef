// SPDX-License-Identifier: MIT
#pragma once

#include "mqttmigration.h"
#include "mqttoutbox.h"
#include "mqttpayloads.h"
#include "mqttrelay.h"
#include "mqttsettings.h"
#include "mqtttopics.h"
#include "site.h"
#include "selfpipe.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

struct mosquitto;
struct mosquitto_message;
struct ssl_ctx_st;

// vt480 serve's MQTT side: each meter's readings, its availability and Home Assistant's
// discovery configs, published to a broker through libmosquitto. Its parts: the settings
// (mqttsettings.h), the topics (mqtttopics.h) and payloads (mqttpayloads.h), the outbox and its
// timing (mqttoutbox.h), the migration from the configs per reading (mqttmigration.h), the
// relay that holds the socket (mqttrelay.h), and here the client that ties them (its
// connection's loop in mqttconnection.cpp).
namespace vt480 {

namespace mqtt {

// The reconnection back-off, from 1 s doubling up to 30 s.
constexpr int firstRetryMs = 1000;
constexpr int lastRetryMs = 30000;
// The wait before reconnecting to a broker that accepted the connection and then lost it
// `uptime` later, when the wait before that connection was `retryMs`: halved for every 5 s
// it stayed up, so that a broker that drops us at once keeps the back-off growing, while one
// restarted after a connection of 30 s or more (or a shorter one after a short outage) is
// reconnected to within a second or two.
int retryAfterConnection(int retryMs, std::chrono::milliseconds uptime);
// Why a libmosquitto call failed, in words: for MOSQ_ERR_ERRNO the system's error.
QString libraryReason(int rc);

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
    // Under m_mutex: everything a broker that has just (re)connected, or a Home Assistant
    // that has just started, needs, with the newest states from the site's lines.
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

    // Guards what the polling thread and the publisher's thread share: the outbox. Lock
    // order: this, then Site's, then a LineState's (queueAll reads the site's lines with it
    // held, so that no state older than one already queued replaces it); never taken with
    // either of those held (a LineState calls meterChanged after letting its own go).
    std::mutex m_mutex;
    mqtt::Outbox m_outbox;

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
    mqtt::LegacyMigration m_migration; // what this connection has learnt of the old configs
};

} // namespace vt480
