// SPDX-License-Identifier: MIT
#include "faults.h"

#include "exporter.h"
#include "httpsclient.h"
#include "mqttbroker.h"
#include "simline.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace soak {

const char *kindName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::DonglePulled:
        return "dongle pulled";
    case FaultKind::BrokerRestarted:
        return "broker restarted";
    case FaultKind::BrokerStopped:
        return "broker stopped";
    case FaultKind::StalledHttp:
        return "stalled HTTP connections";
    case FaultKind::GatewayFlood:
        return "gateway flood";
    case FaultKind::LateMeter:
        return "late meter";
    case FaultKind::LateGateway:
        return "late TCP gateway";
    }
    return "?";
}

// ---- PulledDongle

bool PulledDongle::begin()
{
    m_line.pull();
    return true;
}

bool PulledDongle::end()
{
    return m_line.plugIn();
}

QString PulledDongle::error() const
{
    return m_line.lastError();
}

// ---- LateReplies

bool LateReplies::begin()
{
    m_line.setLate(m_lateMs, m_unitId);
    return true;
}

bool LateReplies::end()
{
    m_line.setLate(0, m_unitId);
    return true;
}

// ---- BrokerDown

bool BrokerDown::begin()
{
    m_broker.stop();
    return true;
}

bool BrokerDown::end()
{
    if (!m_broker.start())
        return false;
    m_started();
    return true;
}

QString BrokerDown::error() const
{
    return QStringLiteral("mosquitto did not start again on port %1").arg(m_broker.port());
}

// ---- StalledConnections

// The crowd comes from an address of its own: the scraper's 127.0.0.1 has a share of serve's
// connections of its own, which the crowd must not take (that is what a per-host share is for).
constexpr int stalledFrom = 3;

struct StalledConnections::Stalled
{
    bool tls = false;
    int fd = -1; // without TLS
    std::unique_ptr<HttpsClient::Session> session;

    int pollFd() const { return session ? session->fd() : fd; }
    void close()
    {
        session.reset();
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    bool closedByServer()
    {
        if (session)
            return session->closedByServer();
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
};

StalledConnections::StalledConnections(const HttpsClient &client, int port)
    : m_client(client), m_port(port)
{
}

StalledConnections::~StalledConnections()
{
    // This class's own end, named: no derived class is left at this point.
    StalledConnections::end();
}

void StalledConnections::open(Stalled &s) const
{
    s.close();
    if (!s.tls) {
        s.fd = connectLoopback(m_port, 0, 5, stalledFrom);
        return;
    }
    s.session = m_client.open(m_port, 5, stalledFrom);
    if (!s.session->isOpen() || !s.session->send(m_client.halfRequest("/metrics")))
        s.session.reset();
}

bool StalledConnections::begin()
{
    ++m_bursts;
    m_connections.clear();
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<Stalled>();
        s->tls = i % 2 == 1;
        m_connections.push_back(std::move(s));
    }
    m_loop.start([this] { hold(); });
    return true;
}

void StalledConnections::hold()
{
    std::vector<pollfd> fds;
    for (auto &s : m_connections) {
        if (s->pollFd() < 0) {
            open(*s);
            ++m_opened;
        }
        fds.push_back({s->pollFd(), POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 100) <= 0)
        return;
    for (size_t i = 0; i < fds.size(); ++i) {
        Stalled &s = *m_connections[i];
        if (fds[i].fd >= 0 && fds[i].revents != 0 && s.closedByServer()) {
            s.close();
            ++m_closedByServe;
        }
    }
}

bool StalledConnections::end()
{
    m_loop.stop();
    for (auto &s : m_connections)
        s->close();
    m_connections.clear();
    return true;
}

QString StalledConnections::summary() const
{
    if (m_bursts == 0)
        return {};
    return QStringLiteral("%1 x %2 connections: %3 opened, %4 of them closed by serve (and opened "
                          "again) while held")
        .arg(m_bursts)
        .arg(count)
        .arg(m_opened.load())
        .arg(m_closedByServe.load());
}

// ---- GatewayFlood

bool GatewayFlood::begin()
{
    GatewayReader::Options o;
    o.paceMs = 0;
    o.reconnectMs = 20;
    o.meters = m_meters;
    // From an address of its own: it churns through that address's share of the seats, and
    // the steady readers keep theirs.
    o.from = 2;
    for (int i = 0; i < clients; ++i) {
        m_readers.push_back(std::make_unique<GatewayReader>(m_port, i, m_truth, m_judge,
                                                            m_freshness, o, m_counts));
        m_readers.back()->start();
    }
    return true;
}

bool GatewayFlood::end()
{
    for (auto &r : m_readers)
        r->stop();
    m_readers.clear();
    return true;
}

QString GatewayFlood::summary() const
{
    if (m_counts.requests == 0)
        return {};
    qint64 exceptions = 0;
    for (const auto &e : m_counts.exceptions)
        exceptions += e;
    return QStringLiteral("%1 requests, %2 replies (%3 of them exceptions), %4 cut off (closed: "
                          "beyond the gateway's clients, or on a failed request)")
        .arg(m_counts.requests.load())
        .arg(m_counts.replies.load())
        .arg(exceptions)
        .arg(m_counts.cut.load());
}

} // namespace soak
