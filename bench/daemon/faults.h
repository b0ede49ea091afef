// SPDX-License-Identifier: MIT
#pragma once

// The faults the soak puts serve through, one at a time: each begins, lasts as planned, and
// ends; the moment end() returns is the fault's end, from which recovery is timed.

#include "faces.h"
#include "loop.h"

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class HttpsClient;
class MqttBroker;

namespace soak {

class SimLine;

enum class FaultKind {
    DonglePulled,
    BrokerRestarted,
    BrokerStopped,
    StalledHttp,
    GatewayFlood,
    LateMeter,
    LateGateway,
};
constexpr int faultKinds = 7;
const char *kindName(FaultKind kind);

class Fault
{
public:
    virtual ~Fault() = default;
    // False, with the reason in error(), when it could not begin or end.
    virtual bool begin() = 0;
    virtual bool end() = 0;
    virtual QString error() const { return {}; }
    // What it did, for the report (empty: nothing to add).
    virtual QString summary() const { return {}; }
};

// The dongle pulled out, and plugged in again under the same name.
class PulledDongle : public Fault
{
public:
    explicit PulledDongle(SimLine &line) : m_line(line) {}
    bool begin() override;
    bool end() override;
    QString error() const override;

private:
    SimLine &m_line;
};

// Replies that come past the client's time-out, for as long as the fault lasts: one meter of
// the serial line, or every meter behind a Modbus TCP line's gateway (the gateway waits for
// them, and answers late itself).
class LateReplies : public Fault
{
public:
    // `unitId` 0: every meter of the line.
    LateReplies(SimLine &line, int lateMs, int unitId) : m_line(line), m_lateMs(lateMs), m_unitId(unitId) {}
    bool begin() override;
    bool end() override;

private:
    SimLine &m_line;
    const int m_lateMs;
    const int m_unitId;
};

// The broker stopped (SIGTERM) and started again on the same ports; a restart is the same
// with no time between.
class BrokerDown : public Fault
{
public:
    // `started` is called once the broker listens again.
    BrokerDown(MqttBroker &broker, std::function<void()> started)
        : m_broker(broker), m_started(std::move(started))
    {
    }
    bool begin() override;
    bool end() override;
    QString error() const override;

private:
    MqttBroker &m_broker;
    const std::function<void()> m_started;
};

// Connections to the web face that stall: half of them connect and send nothing (no TLS
// handshake), half finish the handshake and send half a request. One that serve closes is
// opened again at once, so that all of them stall for as long as the fault lasts.
class StalledConnections : public Fault
{
public:
    static constexpr int count = 100;

    StalledConnections(const HttpsClient &client, int port);
    ~StalledConnections() override;
    bool begin() override;
    bool end() override;
    QString summary() const override;

private:
    struct Stalled;
    void hold();
    void open(Stalled &s) const;

    const HttpsClient &m_client;
    const int m_port;
    Loop m_loop;
    std::vector<std::unique_ptr<Stalled>> m_connections;
    std::atomic<qint64> m_opened{0};
    std::atomic<qint64> m_closedByServe{0};
    qint64 m_bursts = 0;
};

// Gateway clients that send requests without a pause, more than the gateway admits at once
// beside the steady readers; each one closed is opened again.
class GatewayFlood : public Fault
{
public:
    static constexpr int clients = 16;

    // `meters`: the truth's first meters, those of the gateway's line.
    GatewayFlood(int port, const MeterTruth &truth, int meters, Judge &judge, Freshness &freshness)
        : m_port(port), m_truth(truth), m_meters(meters), m_judge(judge), m_freshness(freshness)
    {
    }
    bool begin() override;
    bool end() override;
    QString summary() const override;

private:
    const int m_port;
    const MeterTruth &m_truth;
    const int m_meters;
    Judge &m_judge;
    Freshness &m_freshness;
    GatewayReader::Counts m_counts;
    std::vector<std::unique_ptr<GatewayReader>> m_readers;
};

} // namespace soak
