// SPDX-License-Identifier: MIT
// The status page's data in process: a line state fed the polling's events, read back through
// the StatusBoard's /readings.json and /history.json answers.
#include "statuspage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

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

    // As the gateway counts them, read at each answer: tst_gateway shows that count.
    int clients = 2;
    board.line.gatewayServing([&clients] { return vt480::LineUsers{true, clients, 2}; });
    QCOMPARE(lineIn(parse(board.readingsJson())).value(QStringLiteral("gateway")).toObject(),
             (QJsonObject{{"clients", 2}, {"requests", 2}}));
    clients = 1;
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
    other->gatewayServing([] { return vt480::LineUsers{true, 2, 5}; });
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

QTEST_GUILESS_MAIN(TestStatusPage)
#include "tst_statuspage.moc"
