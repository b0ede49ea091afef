// SPDX-License-Identifier: MIT
#include "faces.h"

#include "exposition.h"
#include "httpsclient.h"
#include "modbustcpclient.h"
#include "mqttbroker.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace soak {

namespace {

constexpr double none = std::numeric_limits<double>::quiet_NaN();
constexpr int requestTimeoutS = 10; // Prometheus's default scrape time-out

// The value of metric `name` of meter `id` in a scrape; none when it is not there.
double valueOf(const std::vector<exposition::Sample> &samples, const char *name, const QByteArray &id)
{
    const exposition::Sample *s = exposition::find(samples, name, {{"id", id}});
    return s ? s->value : none;
}

Ms timeMs(const QString &text)
{
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    return t.isValid() ? t.toMSecsSinceEpoch() : 0;
}

// A pass as the JSON faces give it: the time, the serial number and the readings by key.
ShownPass passFromJson(int k, const QJsonObject &time, const QJsonObject &readings)
{
    ShownPass p;
    p.k = k;
    p.start = timeMs(time.value(QStringLiteral("time")).toString());
    p.serial = time.value(QStringLiteral("serial")).toInt();
    for (size_t q = 0; q < quantities.size(); ++q) {
        const QJsonValue v = readings.value(QLatin1String(quantities[q].key));
        p.values[q] = v.isDouble() ? v.toDouble() : none;
    }
    return p;
}

} // namespace

// ---- SilenceLines

void SilenceLines::update(double passes, double failed, bool up, bool portUp)
{
    const double made = passes - m_passes;
    const double failures = failed - m_failed;
    const bool first = !m_known;
    m_known = true;
    m_passes = passes;
    m_failed = failed;
    if (first) {
        m_silent = !up && portUp;
        return;
    }
    if (made <= 0 || !portUp)
        return; // passes that the port prevented change no meter's silence
    const double good = made - failures;
    if (made == 1) {
        // A line when the pass changes the meter's state: failed after good, or good after failed.
        m_lines += (failures == 1) != m_silent ? 1 : 0;
    } else if (failures == 0) {
        m_lines += m_silent ? 1 : 0;
    } else if (good == 0) {
        m_lines += m_silent ? 0 : 1;
    } else {
        // Several passes between two scrapes, good and failed: at most a line for each change.
        m_lines += 2 * std::min(failures, good) + 1;
    }
    m_silent = !up;
}

// ---- Scraper

Scraper::Scraper(const HttpsClient &client, int port, const MeterTruth &truth, Judge &judge,
                 Freshness &freshness)
    : m_client(client), m_port(port), m_truth(truth), m_judge(judge), m_freshness(freshness),
      m_silences(size_t(truth.count())), m_downSince(size_t(truth.count()), 0)
{
}

void Scraper::start()
{
    m_due = Loop::Clock::now();
    m_loop.start([this] {
        // On a fixed schedule, as Prometheus scrapes: a slow answer does not shift the next.
        m_due += std::chrono::milliseconds(1000 / perSecond);
        scrapeOnce();
        m_loop.pauseUntil(m_due);
    });
}

void Scraper::scrapeOnce()
{
    const HttpsClient::Response r = m_client.get(m_port, "/metrics", requestTimeoutS);
    const Ms at = wallMs();
    ++m_scrapes;
    const std::vector<exposition::Sample> samples =
        r.status == 200 ? exposition::parse(r.body) : std::vector<exposition::Sample>();
    if (!exposition::find(samples, "vt480_up")) {
        ++m_failed;
        return;
    }
    for (int k = 0; k < m_truth.count(); ++k)
        judgeMeter(k, samples, at);
}

void Scraper::judgeMeter(int k, const std::vector<exposition::Sample> &samples, Ms receivedAt)
{
    const QByteArray id = QByteArray::number(m_truth.ids()[k]);
    const auto value = [&](const char *name) { return valueOf(samples, name, id); };
    const bool up = value("vt480_up") == 1;
    // The port's series has no id: that of the meter's port.
    const exposition::Sample *upSample = exposition::find(samples, "vt480_up", {{"id", id}});
    const QByteArray port = upSample ? upSample->label("port") : QByteArray();
    const exposition::Sample *portSample =
        port.isEmpty() ? nullptr : exposition::find(samples, "vt480_port_up", {{"port", port}});
    const bool portUp = portSample && portSample->value == 1;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_silences[size_t(k)].update(value("vt480_passes_total"), value("vt480_failed_passes_total"),
                                     up, portUp);
        Ms &downSince = m_downSince[size_t(k)];
        if (!up && downSince == 0)
            downSince = receivedAt;
        if (up && downSince != 0) {
            m_outages.push_back({k, downSince, receivedAt});
            downSince = 0;
        }
    }
    if (!up)
        return; // a meter down shows none of its readings
    ShownPass p;
    p.k = k;
    p.start = std::llround(value("vt480_last_success_timestamp_seconds") * 1000);
    const exposition::Sample *info = exposition::find(samples, "vt480_meter_info", {{"id", id}});
    p.serial = info ? info->label("serial").toInt() : 0;
    for (size_t q = 0; q < quantities.size(); ++q)
        p.values[q] = value(quantities[q].metric);
    m_judge.pass(Face::Metrics, p, receivedAt);
    m_freshness.seen(Face::Metrics, k, p.start, receivedAt);
}

std::vector<SilenceLines> Scraper::silences() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_silences;
}

std::vector<Scraper::Outage> Scraper::outages() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_outages;
}

// ---- StatusPageReader

StatusPageReader::StatusPageReader(const HttpsClient &client, int port, const MeterTruth &truth,
                                   Judge &judge)
    : m_client(client), m_port(port), m_truth(truth), m_judge(judge)
{
}

void StatusPageReader::start()
{
    m_loop.start([this] {
        const auto next = Loop::Clock::now() + std::chrono::milliseconds(everyMs);
        readOnce();
        m_loop.pauseUntil(next);
    });
}

void StatusPageReader::readOnce()
{
    const HttpsClient::Response page = m_client.get(m_port, "/", requestTimeoutS);
    ++m_fetches;
    if (page.status != 200 || !page.body.contains("<html"))
        ++m_failed;
    const HttpsClient::Response readings = m_client.get(m_port, "/readings.json", requestTimeoutS);
    ++m_fetches;
    if (readings.status != 200) {
        ++m_failed;
        return;
    }
    judgeReadings(readings.body, wallMs());
}

void StatusPageReader::judgeReadings(const QByteArray &json, Ms receivedAt)
{
    // The meters of every line that the benchmark serves.
    QJsonArray meters;
    const QJsonArray lines = QJsonDocument::fromJson(json).object().value(QStringLiteral("lines")).toArray();
    for (const QJsonValue &line : lines) {
        const QJsonArray ofLine = line.toObject().value(QStringLiteral("meters")).toArray();
        for (const QJsonValue &m : ofLine)
            meters.append(m);
    }
    if (meters.isEmpty()) {
        m_judge.stranger(Face::Readings, QStringLiteral("no meters in %1").arg(QString::fromUtf8(json)));
        return;
    }
    for (const QJsonValue &v : qAsConst(meters)) {
        const QJsonObject m = v.toObject();
        const int id = m.value(QStringLiteral("id")).toInt();
        const int k = m_truth.indexOf(id);
        if (k < 0) {
            m_judge.stranger(Face::Readings, QStringLiteral("a meter with id %1").arg(id));
            continue;
        }
        if (m.value(QStringLiteral("serial")).isNull())
            continue; // no answer yet
        // Its last good pass, shown whether it is up or not.
        QJsonObject when{{QStringLiteral("time"), m.value(QStringLiteral("last_success"))},
                         {QStringLiteral("serial"), m.value(QStringLiteral("serial"))}};
        m_judge.pass(Face::Readings,
                     passFromJson(k, when, m.value(QStringLiteral("readings")).toObject()),
                     receivedAt);
    }
}

// ---- MqttWatcher

MqttWatcher::MqttWatcher(const MeterTruth &truth, Judge &judge, Freshness &freshness)
    : m_truth(truth), m_judge(judge), m_freshness(freshness)
{
}

MqttWatcher::~MqttWatcher() = default;

bool MqttWatcher::start(int brokerPort)
{
    m_subscriber = std::make_unique<MqttSubscriber>([this](const MqttSubscriber::Message &m) {
        judgeState(m.payload, m.receivedMs);
    });
    return m_subscriber->start(brokerPort, QStringLiteral("vt480/+/state"));
}

void MqttWatcher::stop()
{
    m_subscriber.reset();
}

bool MqttWatcher::reconnect(int brokerPort)
{
    stop();
    return start(brokerPort);
}

void MqttWatcher::judgeState(const QByteArray &payload, Ms receivedAt)
{
    ++m_states;
    const QJsonObject s = QJsonDocument::fromJson(payload).object();
    const int k = m_truth.indexOfSerial(s.value(QStringLiteral("serial")).toInt());
    if (k < 0 || s.value(QStringLiteral("id")).toInt() != m_truth.ids()[k]) {
        m_judge.stranger(Face::Mqtt, QStringLiteral("a state of no meter of ours: %1")
                                         .arg(QString::fromUtf8(payload)));
        return;
    }
    const ShownPass p = passFromJson(k, s, s);
    m_judge.pass(Face::Mqtt, p, receivedAt);
    m_freshness.seen(Face::Mqtt, k, p.start, receivedAt);
}

// ---- GatewayReader

GatewayReader::GatewayReader(int port, int first, const MeterTruth &truth, Judge &judge,
                             Freshness &freshness, const Options &options, Counts &counts)
    : m_port(port), m_truth(truth), m_judge(judge), m_freshness(freshness), m_options(options),
      m_counts(counts), m_turn(first)
{
}

GatewayReader::~GatewayReader()
{
    stop();
}

void GatewayReader::start()
{
    m_malformedDue = Loop::Clock::now() + std::chrono::milliseconds(m_options.malformedEveryMs);
    m_loop.start([this] { step(); });
}

void GatewayReader::step()
{
    if (!m_client || !m_client->isConnected()) {
        m_client = std::make_unique<ModbusTcpClient>(m_port, requestTimeoutS, m_options.from);
        if (!m_client->isConnected()) {
            m_loop.pause(std::chrono::milliseconds(m_options.reconnectMs));
            return;
        }
    }
    if (m_options.malformedEveryMs > 0 && Loop::Clock::now() >= m_malformedDue) {
        sendMalformed();
        return;
    }
    readNext();
    if (!m_client) // closed: refused, or cut off
        m_loop.pause(std::chrono::milliseconds(m_options.reconnectMs));
    else if (m_options.paceMs > 0)
        m_loop.pause(std::chrono::milliseconds(m_options.paceMs));
}

void GatewayReader::sendMalformed()
{
    m_malformedDue = Loop::Clock::now() + std::chrono::milliseconds(m_options.malformedEveryMs);
    // Protocol id 0x1234: not Modbus TCP, whatever follows.
    static const QByteArray frame = QByteArray::fromHex("000112340006010400100002");
    if (!m_client->sendRaw(frame))
        return;
    ++m_counts.malformedSent;
    if (m_client->closedByServer(2000))
        ++m_counts.malformedClosed;
    m_client.reset();
}

void GatewayReader::readNext()
{
    // Every meter in turn, so that each is read every few requests; for each, the serial
    // number (-1) and each reading in turn.
    const int registers = int(quantities.size()) + 1;
    const int meters = m_options.meters > 0 ? m_options.meters : m_truth.count();
    const int k = m_turn % meters;
    const int q = (m_turn / meters) % registers - 1;
    ++m_turn;
    const int id = m_truth.ids()[k];
    const quint16 address = q < 0 ? serialAddress : quantities[size_t(q)].address;
    const quint16 transaction = ++m_transaction;
    ++m_counts.requests;
    const Ms sent = wallMs();
    const ModbusTcpClient::Reply r = m_client->readInputRegisters(transaction, id, address, 2);
    const Ms received = wallMs();
    if (!r.received) {
        ++m_counts.cut;
        m_client.reset();
        return;
    }
    ++m_counts.replies;
    if (r.transaction != transaction || r.unitId != id) {
        m_judge.stranger(Face::Gateway, QStringLiteral("transaction %1 of id %2 answered as %3 of id %4")
                                            .arg(transaction)
                                            .arg(id)
                                            .arg(r.transaction)
                                            .arg(r.unitId));
        return;
    }
    if (r.exception != 0) {
        ++m_counts.exceptions[size_t(r.exception & 0x0F)];
        return;
    }
    m_judge.gatewayRead(k, q, r.words, sent, received);
    if (m_options.watched)
        m_freshness.seen(Face::Gateway, k, sent, received);
}

} // namespace soak
