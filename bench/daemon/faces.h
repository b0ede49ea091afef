// SPDX-License-Identifier: MIT
#pragma once

// The load on serve's faces, each a reader of its own that hands what it gets to the Judge
// (every value) and to Freshness (how soon after a fault each meter is current again).

#include "exposition.h"
#include "judge.h"
#include "loop.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class HttpsClient;
class ModbusTcpClient;
class MqttSubscriber;

namespace soak {

// The lines serve writes about a meter's silence, as its pass counters show them: one when a
// pass fails on the meter's side (no answer, a bad reply) after a good one, one when it
// answers again; none for passes that a failed port prevents.
class SilenceLines
{
public:
    void update(double passes, double failed, bool up, bool portUp);
    double lines() const { return m_lines; }
    bool silent() const { return m_silent; }

private:
    bool m_known = false;
    double m_passes = 0;
    double m_failed = 0;
    bool m_silent = false;
    double m_lines = 0;
};

// /metrics over TLS with the password, on a fixed schedule.
class Scraper
{
public:
    static constexpr int perSecond = 10;

    Scraper(const HttpsClient &client, int port, const MeterTruth &truth, Judge &judge,
            Freshness &freshness);
    void start();
    void stop() { m_loop.stop(); }

    qint64 scrapes() const { return m_scrapes; }
    qint64 failed() const { return m_failed; }
    // Per meter, from the scrapes so far.
    std::vector<SilenceLines> silences() const;
    // A stretch in which a meter showed vt480_up 0, from the first scrape that showed it to
    // the first that showed 1 again.
    struct Outage
    {
        int k = 0;
        Ms from = 0;
        Ms to = 0;
    };
    std::vector<Outage> outages() const;

private:
    void scrapeOnce();
    void judgeMeter(int k, const std::vector<exposition::Sample> &samples, Ms receivedAt);

    const HttpsClient &m_client;
    const int m_port;
    const MeterTruth &m_truth;
    Judge &m_judge;
    Freshness &m_freshness;
    Loop m_loop;
    Loop::Clock::time_point m_due;
    std::atomic<qint64> m_scrapes{0};
    std::atomic<qint64> m_failed{0};
    mutable std::mutex m_mutex;
    std::vector<SilenceLines> m_silences;
    std::vector<Ms> m_downSince; // per meter; 0 while up
    std::vector<Outage> m_outages;
};

// The status page and /readings.json, every 2 s, as the page itself asks.
class StatusPageReader
{
public:
    static constexpr int everyMs = 2000;

    StatusPageReader(const HttpsClient &client, int port, const MeterTruth &truth, Judge &judge);
    void start();
    void stop() { m_loop.stop(); }

    qint64 fetches() const { return m_fetches; }
    qint64 failed() const { return m_failed; }

private:
    void readOnce();
    void judgeReadings(const QByteArray &json, Ms receivedAt);

    const HttpsClient &m_client;
    const int m_port;
    const MeterTruth &m_truth;
    Judge &m_judge;
    Loop m_loop;
    std::atomic<qint64> m_fetches{0};
    std::atomic<qint64> m_failed{0};
};

// A subscriber to serve's state topics (it reconnects by itself after a broker restart).
class MqttWatcher
{
public:
    MqttWatcher(const MeterTruth &truth, Judge &judge, Freshness &freshness);
    ~MqttWatcher();
    bool start(int brokerPort);
    void stop();
    // At once, rather than after the library's own delay: a broker that is back is reached
    // by the bench as soon as it listens, so that only serve's delay is timed.
    bool reconnect(int brokerPort);

    qint64 states() const { return m_states; }

private:
    void judgeState(const QByteArray &payload, Ms receivedAt);

    const MeterTruth &m_truth;
    Judge &m_judge;
    Freshness &m_freshness;
    std::unique_ptr<MqttSubscriber> m_subscriber;
    std::atomic<qint64> m_states{0};
};

// A Modbus TCP client of the gateway reading the meters' registers with function 04, each
// meter and register in turn; a closed connection is opened again. Optionally it sends a
// frame that is not Modbus TCP now and then, which the gateway must answer by closing.
class GatewayReader
{
public:
    struct Options
    {
        int paceMs = 0;           // between requests (0: none, a flood)
        int malformedEveryMs = 0; // 0: never
        int reconnectMs = 20;     // after a connection was closed or refused
        bool watched = false;     // its replies count for Freshness
        int meters = 0;           // the truth's first meters, those of the gateway's line (0: all)
        int from = 1;             // it connects from 127.0.0.`from`
    };
    struct Counts
    {
        std::atomic<qint64> requests{0};
        std::atomic<qint64> replies{0};
        std::atomic<qint64> cut{0}; // no reply: the connection closed (refused, or flooded out)
        std::array<std::atomic<qint64>, 16> exceptions{};
        std::atomic<qint64> malformedSent{0};
        std::atomic<qint64> malformedClosed{0};
    };

    GatewayReader(int port, int first, const MeterTruth &truth, Judge &judge,
                  Freshness &freshness, const Options &options, Counts &counts);
    ~GatewayReader();
    void start();
    void stop() { m_loop.stop(); }

private:
    void step();
    void sendMalformed();
    void readNext();

    const int m_port;
    const MeterTruth &m_truth;
    Judge &m_judge;
    Freshness &m_freshness;
    const Options m_options;
    Counts &m_counts;
    Loop m_loop;
    std::unique_ptr<ModbusTcpClient> m_client;
    int m_turn;            // which meter and register come next
    quint16 m_transaction = 0;
    Loop::Clock::time_point m_malformedDue;
};

} // namespace soak
