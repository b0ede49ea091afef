// SPDX-License-Identifier: MIT
// The status page's data in process: a line state fed the polling's events, read back through
// the StatusBoard's /readings.json and /history.json answers.
#include "doctorjson.h"
#include "statuspage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cerrno>
#include <cmath>
#include <limits>

using vt480::Exchange;
using vt480::Failure;
using vt480::PollEvents;
using vt480::Record;
using vt480::StatusBoard;

namespace {

// A port name with every character that JSON or HTML must escape.
const QString oddPort = QStringLiteral("/dev/serial/by-id/usb-\"<b>&amp;</b>'\\x");
const qint64 t0 = 1797400000000; // ms since the epoch

QDateTime at(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

Record record(int id, qint64 ms, float active = 1147.6f, float voltage = 230.1f)
{
    Record r;
    r.time = at(ms);
    r.unitId = id;
    r.serial = 48000100 + id;
    r.values = {voltage, 5.25f, 49.98f, 0.95f, 12.3f, 123.25f, 1357.5f, active, 377.2f, 1208.0f};
    return r;
}

void timeout(const PollEvents &e, int id)
{
    Exchange x;
    x.unitId = id;
    x.outcome = Exchange::Outcome::NoAnswer;
    x.seconds = 0.2;
    e.exchange(x);
}

void failedPass(const PollEvents &e, int id, qint64 ms)
{
    e.passFailed(at(ms), id, Failure::meter(QStringLiteral("no answer")));
}

// A site of one line and the board that shows it.
struct Board
{
    Board(const QString &port, const QVector<int> &ids, vt480::HistoryBound bound = {})
        : state(std::make_shared<vt480::LineState>(port, ids, bound)), line(*state)
    {
        site.setLines({{QStringLiteral("hall"), state, nullptr}});
    }
    PollEvents events() { return line.events(); }
    QByteArray readingsJson(const QDateTime &now = QDateTime::currentDateTimeUtc()) const
    {
        return board.readingsJson(now);
    }
    QByteArray historyJson(const QDateTime &now) const { return board.historyJson(now); }

    const std::shared_ptr<vt480::LineState> state;
    vt480::LineState &line;
    vt480::Site site;
    const StatusBoard board{site};
};

QJsonObject parse(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        qWarning("not JSON (%s): %s", qPrintable(error.errorString()), json.constData());
    return doc.object();
}

// A line of an answer, the first by default.
QJsonObject lineIn(const QJsonObject &answer, int index = 0)
{
    return answer.value(QStringLiteral("lines")).toArray().at(index).toObject();
}

QJsonObject meterIn(const QJsonObject &answer, int id, int line = 0)
{
    for (const QJsonValue m : lineIn(answer, line).value(QStringLiteral("meters")).toArray()) {
        if (m.toObject().value(QStringLiteral("id")).toInt() == id)
            return m.toObject();
    }
    return {};
}

} // namespace

class TestStatusPage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readings();
    void notNumbers();
    void otherUsers();
    void lines();
    void history();
    void historyBound_data();
    void historyBound();
    void historyFootprint();
    void exchangeRecords_data();
    void exchangeRecords();
    void causes();
    void sinceQuery_data();
    void sinceQuery();
    void exchangesAnswer();
    void exchangesSince();
    void portDown();
};

void TestStatusPage::readings()
{
    Board board(oddPort, {1, 2, 7});
    const PollEvents e = board.events();
    e.record(record(1, t0));
    e.record(record(2, t0 + 100, -350.5f, 229.5f));
    // Answered once, then marked offline by the polling at a failed pass.
    e.meterSilent({at(t0 + 600), 2, Failure::meter(QStringLiteral("no answer"))});
    failedPass(e, 2, t0 + 600);
    for (int pass = 0; pass < 2; ++pass) {
        timeout(e, 7);
        failedPass(e, 7, t0 + 200 + qint64(pass) * 500);
    }
    const QByteArray json = board.readingsJson(at(t0 + 1000));
    const QJsonObject answer = parse(json);

    // The odd port name escaped so that it reads back as it was.
    QCOMPARE(lineIn(answer).value(QStringLiteral("port")).toString(), oddPort);
    QCOMPARE(lineIn(answer).value(QStringLiteral("name")).toString(), QStringLiteral("hall"));
    QCOMPARE(lineIn(answer).value(QStringLiteral("port_up")), QJsonValue(true));
    QCOMPARE(answer.value(QStringLiteral("time")).toString(),
             QStringLiteral("2026-12-16T05:46:41.000Z"));

    const QJsonArray quantities = answer.value(QStringLiteral("quantities")).toArray();
    // Key, label, unit and the decimals shown.
    const QStringList expected{"voltage_v:voltage:V:1",      "current_a:current:A:2",
                               "frequency_hz:frequency:Hz:2", "power_factor:power factor::2",
                               "import_kwh:import:kWh:2",     "export_kwh:export:kWh:2",
                               "total_kwh:total:kWh:2",       "active_w:active power:W:0",
                               "reactive_var:reactive power:var:0",
                               "apparent_va:apparent power:VA:0"};
    QStringList got;
    for (const QJsonValue &q : quantities) {
        const QJsonObject o = q.toObject();
        got << o.value(QStringLiteral("key")).toString() + ':' +
                   o.value(QStringLiteral("label")).toString() + ':' +
                   o.value(QStringLiteral("unit")).toString() + ':' +
                   QString::number(o.value(QStringLiteral("decimals")).toInt(-1));
    }
    QCOMPARE(got, expected);

    // In the polling's order.
    QStringList ids;
    for (const QJsonValue m : lineIn(answer).value(QStringLiteral("meters")).toArray())
        ids << QString::number(m.toObject().value(QStringLiteral("id")).toInt());
    QCOMPARE(ids, (QStringList{"1", "2", "7"}));

    const QJsonObject one = meterIn(answer, 1);
    QCOMPARE(one.value(QStringLiteral("serial")).toInt(), 48000101);
    QCOMPARE(one.value(QStringLiteral("up")), QJsonValue(true));
    QCOMPARE(one.value(QStringLiteral("last_success")).toString(),
             QStringLiteral("2026-12-16T05:46:40.000Z"));
    const QJsonObject values = one.value(QStringLiteral("readings")).toObject();
    QCOMPARE(values.size(), 10);
    QCOMPARE(values.value(QStringLiteral("voltage_v")).toDouble(), 230.1);
    QCOMPARE(values.value(QStringLiteral("active_w")).toDouble(), 1147.6);
    QCOMPARE(values.value(QStringLiteral("frequency_hz")).toDouble(), 49.98);
    QCOMPARE(values.value(QStringLiteral("total_kwh")).toDouble(), 1357.5);
    // The meter's decimals as written, not the float widened to a double.
    QVERIFY2(json.contains("\"voltage_v\":230.1}"), json.constData());
    QVERIFY2(json.contains("\"frequency_hz\":49.98,"), json.constData());
    QCOMPARE(one.value(QStringLiteral("passes")).toInt(), 1);
    QCOMPARE(one.value(QStringLiteral("failed_passes")).toInt(), 0);
    QCOMPARE(one.value(QStringLiteral("timeouts")).toInt(), 0);

    // Down now, but which meter it is and what it last read are kept.
    const QJsonObject two = meterIn(answer, 2);
    QCOMPARE(two.value(QStringLiteral("up")), QJsonValue(false));
    QCOMPARE(two.value(QStringLiteral("serial")).toInt(), 48000102);
    QCOMPARE(two.value(QStringLiteral("readings")).toObject().value(QStringLiteral("active_w")).toDouble(),
             -350.5);
    QCOMPARE(two.value(QStringLiteral("passes")).toInt(), 2);
    QCOMPARE(two.value(QStringLiteral("failed_passes")).toInt(), 1);

    // Never answered: nothing known but its counters.
    const QJsonObject seven = meterIn(answer, 7);
    QCOMPARE(seven.value(QStringLiteral("up")), QJsonValue(false));
    for (const char *unknown : {"serial", "last_success", "readings"})
        QVERIFY2(seven.value(QLatin1String(unknown)).isNull(), unknown);
    QCOMPARE(seven.value(QStringLiteral("passes")).toInt(), 2);
    QCOMPARE(seven.value(QStringLiteral("failed_passes")).toInt(), 2);
    QCOMPARE(seven.value(QStringLiteral("timeouts")).toInt(), 2);

    // A lost port: every meter down, the port too.
    e.portLost({at(t0 + 2000), oddPort, Failure::port(QStringLiteral("gone")), 2000});
    const QJsonObject lost = parse(board.readingsJson());
    QCOMPARE(lineIn(lost).value(QStringLiteral("port_up")), QJsonValue(false));
    QCOMPARE(meterIn(lost, 1).value(QStringLiteral("up")), QJsonValue(false));
}

void TestStatusPage::otherUsers()
{
    Board board(oddPort, {1});
    // Without a gateway or MQTT: nothing to show of them.
    QJsonObject answer = parse(board.readingsJson());
    QVERIFY(lineIn(answer).value(QStringLiteral("gateway")).isNull());
    QVERIFY(answer.value(QStringLiteral("mqtt")).isNull());

    board.line.gatewayServing();
    board.line.gatewayUsed(1, 0);
    board.line.gatewayUsed(1, 0);
    board.line.gatewayUsed(0, 1);
    board.line.gatewayUsed(-1, 0);
    board.line.gatewayUsed(0, 1);
    board.site.mqttPublishing(QStringLiteral("mqtts://broker.lan:8883"));
    answer = parse(board.readingsJson());
    QCOMPARE(lineIn(answer).value(QStringLiteral("gateway")).toObject(),
             (QJsonObject{{"clients", 1}, {"requests", 2}}));
    QCOMPARE(answer.value(QStringLiteral("mqtt")).toObject(),
             (QJsonObject{{"broker", "mqtts://broker.lan:8883"}, {"connected", false}}));
    board.site.mqttConnected(true);
    QCOMPARE(parse(board.readingsJson()).value(QStringLiteral("mqtt")).toObject().value("connected"),
             QJsonValue(true));
}

// Lines side by side: each its meters (the same id on both is two meters) and its gateway; the
// site's MQTT once; the history grouped the same way.
void TestStatusPage::lines()
{
    Board board(QStringLiteral("/dev/ttyUSB0"), {1, 2});
    const auto other = std::make_shared<vt480::LineState>(QStringLiteral("tcp://10.0.0.5:502"),
                                                          QVector<int>{1});
    board.site.setLines({{QStringLiteral("hall"), board.state, nullptr},
                         {QStringLiteral("tcp://10.0.0.5:502"), other, nullptr}});
    board.events().record(record(1, t0, 100.0f, 230.0f));
    other->events().record(record(1, t0, 200.0f, 231.0f));
    other->gatewayServing();
    other->gatewayUsed(2, 5);
    board.site.mqttPublishing(QStringLiteral("mqtt://broker.lan:1883"));

    const QJsonObject answer = parse(board.readingsJson(at(t0 + 100)));
    QCOMPARE(answer.value(QStringLiteral("lines")).toArray().size(), 2);
    QCOMPARE(lineIn(answer, 0).value(QStringLiteral("meters")).toArray().size(), 2);
    QCOMPARE(lineIn(answer, 1).value(QStringLiteral("name")).toString(),
             QStringLiteral("tcp://10.0.0.5:502"));
    QCOMPARE(meterIn(answer, 1, 0).value(QStringLiteral("readings")).toObject().value("active_w"),
             QJsonValue(100.0));
    QCOMPARE(meterIn(answer, 1, 1).value(QStringLiteral("readings")).toObject().value("active_w"),
             QJsonValue(200.0));
    QVERIFY(lineIn(answer, 0).value(QStringLiteral("gateway")).isNull());
    QCOMPARE(lineIn(answer, 1).value(QStringLiteral("gateway")).toObject(),
             (QJsonObject{{"clients", 2}, {"requests", 5}}));
    QCOMPARE(answer.value(QStringLiteral("mqtt")).toObject(),
             (QJsonObject{{"broker", "mqtt://broker.lan:1883"}, {"connected", false}}));

    const QJsonObject history = parse(board.historyJson(at(t0 + 100)));
    QCOMPARE(lineIn(history, 1).value(QStringLiteral("port")).toString(),
             QStringLiteral("tcp://10.0.0.5:502"));
    QCOMPARE(meterIn(history, 1, 1).value(QStringLiteral("active_w")).toArray(), (QJsonArray{200.0}));
    QCOMPARE(meterIn(history, 1, 0).value(QStringLiteral("active_w")).toArray(), (QJsonArray{100.0}));
}

void TestStatusPage::notNumbers()
{
    Board board(QStringLiteral("/dev/ttyUSB0"), {1});
    Record r = record(1, t0, std::numeric_limits<float>::quiet_NaN());
    r.values[0] = std::numeric_limits<float>::infinity();
    board.events().record(r);
    const QJsonObject values =
        meterIn(parse(board.readingsJson()), 1).value(QStringLiteral("readings")).toObject();
    QVERIFY(values.contains(QStringLiteral("voltage_v")));
    QVERIFY(values.value(QStringLiteral("voltage_v")).isNull());
    QVERIFY(values.value(QStringLiteral("active_w")).isNull());
    const QJsonObject points = meterIn(parse(board.historyJson(at(t0))), 1);
    QVERIFY(points.value(QStringLiteral("active_w")).toArray().at(0).isNull());
}

void TestStatusPage::history()
{
    Board board(QStringLiteral("/dev/ttyUSB0"), {1, 2});
    const PollEvents e = board.events();
    e.record(record(1, t0, 1200.5f, 230.1f));
    e.record(record(1, t0 + 1000, -350.5f, 229.5f));
    failedPass(e, 1, t0 + 2000);
    failedPass(e, 1, t0 + 3000); // one gap for a run of failed passes
    e.record(record(1, t0 + 4000, 2990.0f, 241.25f));
    failedPass(e, 2, t0); // never answered: no line, so no gap either

    const QByteArray json = board.historyJson(at(t0 + 5000));
    const QJsonObject answer = parse(json);
    QCOMPARE(answer.value(QStringLiteral("now_ms")).toDouble(), double(t0 + 5000));
    QCOMPARE(answer.value(QStringLiteral("window_s")).toInt(), 900);
    const QJsonObject one = meterIn(answer, 1);
    QCOMPARE(one.value(QStringLiteral("time_ms")).toArray(),
             (QJsonArray{double(t0), double(t0 + 1000), double(t0 + 2000), double(t0 + 4000)}));
    QCOMPARE(one.value(QStringLiteral("active_w")).toArray(),
             (QJsonArray{1200.5, -350.5, QJsonValue(), 2990.0}));
    QCOMPARE(one.value(QStringLiteral("voltage_v")).toArray(),
             (QJsonArray{230.1, 229.5, QJsonValue(), 241.25}));
    QVERIFY2(json.contains("[230.1,229.5,null,241.25]"), json.constData());
    QCOMPARE(meterIn(answer, 2).value(QStringLiteral("time_ms")).toArray(), QJsonArray());

    // Points older than the window are not served, though nothing newer pushed them out.
    const QJsonObject later = meterIn(parse(board.historyJson(at(t0 + 1000 + qint64(900) * 1000))), 1);
    QCOMPARE(later.value(QStringLiteral("time_ms")).toArray(),
             (QJsonArray{double(t0 + 1000), double(t0 + 2000), double(t0 + 4000)}));
}

void TestStatusPage::historyBound_data()
{
    QTest::addColumn<int>("windowS");
    QTest::addColumn<int>("maxPoints");
    QTest::addColumn<int>("stepMs");   // between passes
    QTest::addColumn<int>("passes");
    QTest::addColumn<bool>("flapping"); // every other pass fails
    QTest::addColumn<int>("points");   // kept at the end
    QTest::addColumn<int>("oldestMs"); // the first point kept, after t0

    // Polled every 0.2 s, kept one a second.
    QTest::newRow("thinned") << 60 << 60 << 200 << 50 << false << 10 << 0;
    // 200 s of passes, 60 s kept.
    QTest::newRow("window") << 60 << 1000 << 1000 << 200 << false << 61 << 139000;
    // Each failed pass leaves its gap and each return its point, at any pace: the count
    // alone bounds them.
    QTest::newRow("flapping") << 60 << 10 << 100 << 100 << true << 10 << 9000;
    // The count bounds them before the window does, and the oldest go as the room comes round.
    QTest::newRow("full room") << 10 << 10 << 1000 << 50 << false << 10 << 40000;
}

void TestStatusPage::historyBound()
{
    QFETCH(int, windowS);
    QFETCH(int, maxPoints);
    QFETCH(int, stepMs);
    QFETCH(int, passes);
    QFETCH(bool, flapping);
    QFETCH(int, points);
    QFETCH(int, oldestMs);

    Board board(QStringLiteral("/dev/ttyUSB0"), {1}, vt480::HistoryBound{windowS, maxPoints});
    const PollEvents e = board.events();
    qint64 ms = t0;
    for (int pass = 0; pass < passes; ++pass) {
        ms = t0 + qint64(pass) * stepMs;
        if (flapping && pass % 2)
            failedPass(e, 1, ms);
        else
            e.record(record(1, ms));
    }
    const QJsonArray times =
        meterIn(parse(board.historyJson(at(ms))), 1).value(QStringLiteral("time_ms")).toArray();
    QCOMPARE(times.size(), points);
    QCOMPARE(qint64(times.first().toDouble()) - t0, qint64(oldestMs));
    if (!flapping) {
        for (int i = 1; i < times.size(); ++i)
            QVERIFY(times[i].toDouble() - times[i - 1].toDouble() >= 1000.0 * windowS / maxPoints);
    }
}

// A full 15-minute history of 32 meters polled every second fits in 1 MB, and holds no more
// after another 15 minutes.
void TestStatusPage::historyFootprint()
{
    QVector<int> ids;
    for (int id = 1; id <= 32; ++id)
        ids.append(id);
    Board board(QStringLiteral("/dev/ttyUSB0"), ids);
    const PollEvents e = board.events();
    const auto poll = [&](int fromS, int toS) {
        for (int s = fromS; s < toS; ++s) {
            for (int id : ids)
                e.record(record(id, t0 + qint64(s) * 1000 + id));
        }
    };
    poll(0, 15 * 60);
    const size_t full = board.line.historyBytes();
    QVERIFY2(full <= size_t(1) << 20, QByteArray::number(qulonglong(full)).constData());
    poll(15 * 60, 30 * 60);
    QCOMPARE(board.line.historyBytes(), full);

    const QJsonObject answer = parse(board.historyJson(at(t0 + qint64(30 * 60 - 1) * 1000 + 32)));
    QCOMPARE(lineIn(answer).value(QStringLiteral("meters")).toArray().size(), 32);
    const QJsonArray times = meterIn(answer, 32).value(QStringLiteral("time_ms")).toArray();
    QCOMPARE(times.size(), 900);
    QCOMPARE(times.first().toDouble(), double(t0 + qint64(15 * 60) * 1000 + 32));
    QCOMPARE(times.last().toDouble(), double(t0 + qint64(30 * 60 - 1) * 1000 + 32));
}

void TestStatusPage::exchangeRecords_data()
{
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("exceptionCode");
    QTest::addColumn<qint64>("turnaroundUs");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("expected"); // the record's JSON

    // An answered one keeps no bytes; a failure shows them both ways, as hex pairs.
    QTest::newRow("answered")
        << int(ExchangeOutcome::Answered) << 0 << qint64(12500) << QByteArray::fromHex("0104")
        << QByteArray(R"({"address":0,"count":2,"exception":null,"function":4,"gateway":false,)"
                      R"("id":4,"outcome":"answered","received":null,"seconds":0.031,"sent":null,)"
                      R"("seq":77,"time":"2026-12-16T05:46:40.250Z","turnaround_s":0.0125})");
    QTest::newRow("CRC error")
        << int(ExchangeOutcome::CrcError) << 0 << qint64(9000)
        << QByteArray::fromHex("010404437fd7ffffff")
        << QByteArray(R"({"address":0,"count":2,"exception":null,"function":4,"gateway":false,)"
                      R"("id":4,"outcome":"crc_error","received":"01 04 04 43 7f d7 ff ff ff",)"
                      R"("seconds":0.031,"sent":"01 04 00 00 00 02 71 cb",)"
                      R"("seq":77,"time":"2026-12-16T05:46:40.250Z","turnaround_s":0.009})");
    QTest::newRow("exception")
        << int(ExchangeOutcome::Exception) << 2 << qint64(8000) << QByteArray::fromHex("0184")
        << QByteArray(R"({"address":0,"count":2,"exception":2,"function":4,"gateway":false,)"
                      R"("id":4,"outcome":"exception","received":"01 84",)"
                      R"("seconds":0.031,"sent":"01 04 00 00 00 02 71 cb",)"
                      R"("seq":77,"time":"2026-12-16T05:46:40.250Z","turnaround_s":0.008})");
    QTest::newRow("no answer")
        << int(ExchangeOutcome::NoAnswer) << 0 << qint64(-1) << QByteArray()
        << QByteArray(R"({"address":0,"count":2,"exception":null,"function":4,"gateway":false,)"
                      R"("id":4,"outcome":"no_answer","received":"",)"
                      R"("seconds":0.031,"sent":"01 04 00 00 00 02 71 cb",)"
                      R"("seq":77,"time":"2026-12-16T05:46:40.250Z","turnaround_s":null})");
}

void TestStatusPage::exchangeRecords()
{
    QFETCH(int, outcome);
    QFETCH(int, exceptionCode);
    QFETCH(qint64, turnaroundUs);
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, expected);
    vt480::ExchangeRecord r;
    r.seq = 77;
    r.timeMs = t0 + 250;
    r.unitId = 4;
    r.function = 4;
    r.address = 0;
    r.count = 2;
    r.outcome = ExchangeOutcome(outcome);
    r.exceptionCode = exceptionCode;
    r.seconds = 0.031;
    r.turnaroundUs = turnaroundUs;
    r.sent = QByteArray::fromHex("01040000000271cb");
    r.received = received;
    QCOMPARE(QJsonDocument(vt480::doctorjson::exchange(r)).toJson(QJsonDocument::Compact),
             expected);
}

// A meter's cause and times, the port's state and the findings, as /readings.json and
// /exchanges.json give them.
void TestStatusPage::causes()
{
    vt480::MeterState m;
    QJsonObject healthy;
    vt480::doctorjson::addMeterCause(healthy, m);
    QCOMPARE(healthy, (QJsonObject{{"problem", QJsonValue()},
                                   {"last_failure", QJsonValue()},
                                   {"last_answered", QJsonValue()}}));
    m.problem = QStringLiteral("port down");
    m.lastFailure = vt480::MeterFailure{at(t0 + 1000), QStringLiteral("Input/output error")};
    m.lastAnswered = at(t0);
    QJsonObject failing;
    vt480::doctorjson::addMeterCause(failing, m);
    QCOMPARE(failing,
             (QJsonObject{{"problem", "port down"},
                          {"last_failure", QJsonObject{{"cause", "Input/output error"},
                                                       {"time", "2026-12-16T05:46:41.000Z"}}},
                          {"last_answered", "2026-12-16T05:46:40.000Z"}}));

    QCOMPARE(vt480::doctorjson::portStatus({false, QStringLiteral("Input/output error"), at(t0)}),
             (QJsonObject{{"up", false},
                          {"cause", "Input/output error"},
                          {"since", "2026-12-16T05:46:40.000Z"}}));
    // A cause left over from the port's last failure is not shown once it is up again.
    QCOMPARE(vt480::doctorjson::portStatus({true, QStringLiteral("Input/output error"), at(t0)}),
             (QJsonObject{
                 {"up", true}, {"cause", QJsonValue()}, {"since", "2026-12-16T05:46:40.000Z"}}));
    QCOMPARE(vt480::doctorjson::portErrors({}), (QJsonObject{{"kept", false},
                                                             {"framing", QJsonValue()},
                                                             {"parity", QJsonValue()},
                                                             {"overrun", QJsonValue()},
                                                             {"break", QJsonValue()}}));
    QCOMPARE(vt480::doctorjson::portErrors({true, 12, 3, 0, 1}),
             (QJsonObject{
                 {"kept", true}, {"framing", 12}, {"parity", 3}, {"overrun", 0}, {"break", 1}}));

    const vt480::Finding finding{QStringLiteral("meter-silent"),
                                 {4},
                                 QStringLiteral("id 4 never answers while 1 and 2 do"),
                                 QStringLiteral("0 of 31 requests answered since 05:46:40"),
                                 QStringLiteral("check its id, wiring and power"),
                                 at(t0)};
    QCOMPARE(vt480::doctorjson::findings({finding}),
             (QJsonArray{QJsonObject{{"rule", "meter-silent"},
                                     {"ids", QJsonArray{4}},
                                     {"text", "id 4 never answers while 1 and 2 do"},
                                     {"evidence", "0 of 31 requests answered since 05:46:40"},
                                     {"advice", "check its id, wiring and power"},
                                     {"since", "2026-12-16T05:46:40.000Z"}}}));
}

void TestStatusPage::sinceQuery_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QList<qulonglong>>("since");
    using L = QList<qulonglong>;
    QTest::newRow("none") << QByteArray() << 2 << true << L{};
    QTest::newRow("one for every line") << QByteArray("since=41") << 3 << true << L{41};
    QTest::newRow("one a line") << QByteArray("since=41,0,7") << 3 << true << L{41, 0, 7};
    QTest::newRow("no lines yet") << QByteArray("since=5") << 0 << true << L{5};
    QTest::newRow("largest") << QByteArray("since=18446744073709551615") << 1 << true
                             << L{18446744073709551615ULL};
    QTest::newRow("more than lines") << QByteArray("since=1,2,3") << 2 << false << L{};
    QTest::newRow("above 64 bits") << QByteArray("since=18446744073709551616") << 1 << false << L{};
    QTest::newRow("sign") << QByteArray("since=-1") << 1 << false << L{};
    QTest::newRow("empty number") << QByteArray("since=1,,2") << 3 << false << L{};
    QTest::newRow("no number") << QByteArray("since=") << 1 << false << L{};
    QTest::newRow("another parameter") << QByteArray("since=1&x=2") << 1 << false << L{};
    QTest::newRow("other name") << QByteArray("seq=1") << 1 << false << L{};
    QTest::newRow("escaped") << QByteArray("since=%31") << 1 << false << L{};
    QTest::newRow("long") << "since=" + QByteArray(5000, '1') << 1 << false << L{};
}

void TestStatusPage::sinceQuery()
{
    QFETCH(QByteArray, query);
    QFETCH(int, lines);
    QFETCH(bool, taken);
    QFETCH(QList<qulonglong>, since);
    const auto got = vt480::doctorjson::sinceList(query, lines);
    QCOMPARE(got.has_value(), taken);
    if (got)
        QCOMPARE(QList<qulonglong>(got->begin(), got->end()), since);
}

// The frame of /exchanges.json: the labels and bounds once, and per line every meter with
// every outcome counted.
void TestStatusPage::exchangesAnswer()
{
    Board board(oddPort, {1, 7});
    Exchange x;
    x.unitId = 7;
    x.outcome = Exchange::Outcome::CrcError;
    x.seconds = 0.04;
    x.turnaroundUs = 9000;
    board.events().exchange(x);
    const QJsonObject answer = parse(board.board.exchangesJson({}, at(t0)));
    QCOMPARE(answer.value("time").toString(), QStringLiteral("2026-12-16T05:46:40.000Z"));
    QCOMPARE(answer.value("outcomes").toArray(),
             (QJsonArray{"answered", "no_answer", "cut_short", "crc_error", "other_unit",
                         "wrong_shape", "exception", "echo", "garbage", "late"}));
    QCOMPARE(
        answer.value("turnaround_bounds_s").toArray(),
        (QJsonArray{0.002, 0.005, 0.01, 0.02, 0.03, 0.05, 0.075, 0.1, 0.15, 0.2, 0.3, 0.5, 1.0}));
    const QJsonObject line = lineIn(answer);
    QCOMPARE(line.value("port").toString(), oddPort);
    QCOMPARE(line.value("name").toString(), QStringLiteral("hall"));
    QVERIFY(line.value("findings").toArray().isEmpty());
    const QJsonObject meter = meterIn(answer, 7);
    QCOMPARE(meter.value("outcomes").toObject().size(), 10);
    QCOMPARE(meter.value("outcomes").toObject().value("crc_error"), QJsonValue(1));
    QCOMPARE(meter.value("outcomes").toObject().value("answered"), QJsonValue(0));
    const QJsonObject turnaround = meter.value("turnaround").toObject();
    QCOMPARE(turnaround.value("count"), QJsonValue(1));
    QCOMPARE(turnaround.value("buckets").toArray(),
             (QJsonArray{0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    QCOMPARE(meterIn(answer, 1).value("outcomes").toObject().value("crc_error"), QJsonValue(0));
}

// The ring through /exchanges.json: a reader that gives the newest seq it has gets only what
// came after, and never more than the ring holds.
void TestStatusPage::exchangesSince()
{
    Board board(QStringLiteral("/dev/ttyUSB0"), {1, 2});
    const PollEvents e = board.events();
    for (int i = 0; i < 230; ++i) {
        Exchange x;
        x.unitId = 1 + i % 2;
        x.outcome = i == 229 ? Exchange::Outcome::CrcError : Exchange::Outcome::Answered;
        x.seconds = 0.02;
        x.function = 4;
        x.address = 2 * i;
        x.count = 2;
        if (i == 229) {
            x.sent = QByteArray::fromHex("0204 01ca 0002 d1bf");
            x.received = QByteArray::fromHex("020404");
        }
        e.exchange(x);
    }
    const QJsonObject all = lineIn(parse(board.board.exchangesJson({}, at(t0))));
    QCOMPARE(all.value("seq"), QJsonValue(230));
    const QJsonArray ring = all.value("exchanges").toArray();
    QCOMPARE(ring.size(), 200);
    QCOMPARE(ring.first().toObject().value("seq"), QJsonValue(31));
    QCOMPARE(ring.last().toObject().value("address"), QJsonValue(458));
    QCOMPARE(ring.last().toObject().value("outcome"), QJsonValue("crc_error"));
    QCOMPARE(ring.last().toObject().value("sent"), QJsonValue("02 04 01 ca 00 02 d1 bf"));
    QCOMPARE(ring.last().toObject().value("received"), QJsonValue("02 04 04"));
    QVERIFY(ring.first().toObject().value("sent").isNull());

    const QJsonObject newer = lineIn(parse(board.board.exchangesJson({227}, at(t0))));
    const QJsonArray three = newer.value("exchanges").toArray();
    QCOMPARE(three.size(), 3);
    QCOMPARE(three.first().toObject().value("seq"), QJsonValue(228));
    QCOMPARE(three.first().toObject().value("id"), QJsonValue(2));
    const QJsonObject none = lineIn(parse(board.board.exchangesJson({230}, at(t0))));
    QVERIFY(none.value("exchanges").toArray().isEmpty());
    QCOMPARE(none.value("seq"), QJsonValue(230));
    QCOMPARE(meterIn(parse(board.board.exchangesJson({230}, at(t0))), 2)
                 .value("outcomes")
                 .toObject()
                 .value("answered"),
             QJsonValue(114));
}

// A port that fails: the line says so with the system's cause and since when, and its meters
// show "port down", the one that answered before keeping its last answer and failure.
void TestStatusPage::portDown()
{
    Board board(QStringLiteral("/dev/ttyUSB0"), {1, 2});
    const PollEvents e = board.events();
    e.record(record(1, t0));
    Exchange x;
    x.unitId = 1;
    x.seconds = 0.02;
    e.exchange(x);
    vt480::PortLost lost;
    lost.time = at(t0 + 5000);
    lost.port = QStringLiteral("/dev/ttyUSB0");
    lost.cause = Failure::port(QStringLiteral("cannot read"), Failure::PortCause::Failed, EIO);
    e.portLost(lost);
    const QJsonObject answer = parse(board.readingsJson(at(t0 + 6000)));
    QCOMPARE(lineIn(answer).value("port_up"), QJsonValue(false));
    QCOMPARE(lineIn(answer).value("port_status").toObject(),
             (QJsonObject{{"up", false},
                          {"cause", "Input/output error"},
                          {"since", "2026-12-16T05:46:45.000Z"}}));
    for (int id : {1, 2}) {
        QCOMPARE(meterIn(answer, id).value("up"), QJsonValue(false));
        QCOMPARE(meterIn(answer, id).value("problem"), QJsonValue("port down"));
    }
    QVERIFY(meterIn(answer, 1).value("last_answered").isString());
    QVERIFY(meterIn(answer, 2).value("last_answered").isNull());
    QVERIFY(lineIn(answer).value("findings").isArray());
}

QTEST_GUILESS_MAIN(TestStatusPage)
#include "tst_statuspage.moc"
