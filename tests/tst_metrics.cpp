// SPDX-License-Identifier: MIT
// The exporter's metrics in process: a line state fed the polling's events, rendered as
// metrics, serialised by prometheus-cpp's own text serialiser, and linted by Prometheus's
// promtool.
#include "peers.h"
#include "metrics.h"
#include "processmetrics.h"
#include "site.h"

#include <prometheus/text_serializer.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <set>

#include <sys/resource.h>
#include <unistd.h>

using vt480::Exchange;
using vt480::MeterMetrics;

namespace {

const QString port = QStringLiteral("/dev/ttyUSB0");

QString scrape(const vt480::LineState &line)
{
    const MeterMetrics metrics(line);
    return QString::fromStdString(prometheus::TextSerializer().Serialize(metrics.Collect()));
}

QString scrape(const prometheus::Collectable &metrics)
{
    return QString::fromStdString(prometheus::TextSerializer().Serialize(metrics.Collect()));
}

QDateTime now()
{
    return QDateTime::currentDateTimeUtc();
}

// The sample lines (no comments), each "name{labels} value".
QStringList samples(const QString &text)
{
    QStringList out;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1Char('#')))
            out << line;
    }
    return out;
}

// Each series' name and labels, without its value.
std::set<QString> seriesOf(const QString &text)
{
    std::set<QString> out;
    for (const QString &line : samples(text))
        out.insert(line.section(QLatin1Char(' '), 0, 0));
    return out;
}

// The value of one series, by its name and labels as written.
std::optional<double> valueOf(const QString &text, const QString &series)
{
    for (const QString &line : samples(text)) {
        if (line.section(QLatin1Char(' '), 0, 0) == series)
            return line.section(QLatin1Char(' '), 1, 1).toDouble();
    }
    return std::nullopt;
}

vt480::Record record(int id, qint32 serial)
{
    vt480::Record r;
    r.time = QDateTime::fromMSecsSinceEpoch(1797400000123, Qt::UTC);
    r.unitId = id;
    r.serial = serial;
    r.values = {230.1f, 5.25f, 49.98f, 0.95f, 12.3f, 123.25f, 1357.5f, 1147.6f, 377.2f, 1208.0f};
    return r;
}

} // namespace

class TestMetrics : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readingsInBaseUnits();
    void identityInInfoOnly();
    void failuresAndPort();
    void failedPassBeforeOffline();
    void exchanges();
    void outcomesCounted();
    void causes_data();
    void causes();
    void processStat_data();
    void processStat();
    void processFigures();
    void buildAndLineInfo();
    void promtoolFindsNothing();
};

void TestMetrics::readingsInBaseUnits()
{
    vt480::LineState line(port, {1});
    line.passSucceeded(record(1, 48000101));
    const QString text = scrape(line);
    const QStringList lines = samples(text);
    for (const char *line : {R"(vt480_voltage_volts{id="1",port="/dev/ttyUSB0"} 230.1)",
                             R"(vt480_current_amperes{id="1",port="/dev/ttyUSB0"} 5.25)",
                             R"(vt480_frequency_hertz{id="1",port="/dev/ttyUSB0"} 49.98)",
                             R"(vt480_power_factor_ratio{id="1",port="/dev/ttyUSB0"} 0.95)",
                             R"(vt480_active_power_watts{id="1",port="/dev/ttyUSB0"} 1147.6)",
                             R"(vt480_reactive_power_volt_amperes_reactive{id="1",port="/dev/ttyUSB0"} 377.2)",
                             R"(vt480_apparent_power_volt_amperes{id="1",port="/dev/ttyUSB0"} 1208)",
                             R"(vt480_export_energy_joules_total{id="1",port="/dev/ttyUSB0"} 443700000)",
                             R"(vt480_total_energy_joules_total{id="1",port="/dev/ttyUSB0"} 4887000000)",
                             R"(vt480_last_success_timestamp_seconds{id="1",port="/dev/ttyUSB0"} 1797400000.123)"})
        QVERIFY2(lines.contains(QLatin1String(line)), line);
    // 12.3 kWh is not a whole number of joules as a float32: the product is exact, and the
    // manual's query (divide by 3.6e6) gives the meter's float back.
    const auto joules =
        valueOf(text, QStringLiteral("vt480_import_energy_joules_total{id=\"1\",port=\"/dev/"
                                     "ttyUSB0\"}"));
    QVERIFY(joules);
    QCOMPARE(*joules, 44280000.686645508);
    QCOMPARE(float(*joules / 3.6e6), 12.3f);
    QVERIFY(text.contains("# TYPE vt480_import_energy_joules_total counter"));
    QVERIFY(text.contains("# TYPE vt480_voltage_volts gauge"));
}

void TestMetrics::identityInInfoOnly()
{
    vt480::LineState line(port, {1, 7});
    const std::set<QString> before = seriesOf(scrape(line));
    line.passSucceeded(record(1, 48000101));
    line.passFailed(now(), 7);
    const QString text = scrape(line);
    QVERIFY(samples(text).contains(
        "vt480_meter_info{id=\"1\",port=\"/dev/ttyUSB0\",serial=\"48000101\"} 1"));
    // The serial number is in the info series alone; a first answer starts no new series of
    // those that were there before it.
    for (const QString &line : samples(text)) {
        if (!line.startsWith(QLatin1String("vt480_meter_info")))
            QVERIFY2(!line.contains(QLatin1String("serial")), qPrintable(line));
    }
    const std::set<QString> after = seriesOf(text);
    for (const QString &series : before)
        QVERIFY2(after.count(series), qPrintable(series));
    // A meter that never answered has no info and no readings, but its state, and it ages
    // from when polling began, so that an alert on the age of the last good pass finds it.
    QVERIFY(!text.contains(QLatin1String("vt480_meter_info{id=\"7\"")));
    const auto since =
        valueOf(text, R"(vt480_last_success_timestamp_seconds{id="7",port="/dev/ttyUSB0"})");
    QVERIFY(since);
    QVERIFY(qAbs(*since - QDateTime::currentMSecsSinceEpoch() / 1000.0) < 600);
    QVERIFY(!text.contains(QLatin1String("vt480_voltage_volts{id=\"7\"")));
    QCOMPARE(valueOf(text, "vt480_up{id=\"7\",port=\"/dev/ttyUSB0\"}"), 0.0);

    // The same meter replaced by another at the same id: the info follows, nothing else moves.
    line.passSucceeded(record(1, 48000999));
    const QString replaced = scrape(line);
    QVERIFY(samples(replaced).contains(
        "vt480_meter_info{id=\"1\",port=\"/dev/ttyUSB0\",serial=\"48000999\"} 1"));
    QVERIFY(!replaced.contains(QLatin1String("48000101")));
}

void TestMetrics::failuresAndPort()
{
    vt480::LineState line(port, {1, 2});
    line.passSucceeded(record(1, 48000101));
    line.passSucceeded(record(2, 48000202));
    line.exchanged({1, Exchange::Outcome::Answered, 0, 0.02});
    QCOMPARE(valueOf(scrape(line), "vt480_port_up{port=\"/dev/ttyUSB0\"}"), 1.0);

    line.portLost();
    line.passFailed(now(), 2); // the pass the port cut short
    const QString text = scrape(line);
    QCOMPARE(valueOf(text, "vt480_port_up{port=\"/dev/ttyUSB0\"}"), 0.0);
    QCOMPARE(valueOf(text, "vt480_up{id=\"1\",port=\"/dev/ttyUSB0\"}"), 0.0);
    QCOMPARE(valueOf(text, "vt480_up{id=\"2\",port=\"/dev/ttyUSB0\"}"), 0.0);
    QCOMPARE(valueOf(text, "vt480_failed_passes_total{id=\"2\",port=\"/dev/ttyUSB0\"}"), 1.0);
    QCOMPARE(valueOf(text, "vt480_passes_total{id=\"2\",port=\"/dev/ttyUSB0\"}"), 2.0);
    // Readings of a pass that did not happen are not shown as current.
    QVERIFY(!text.contains(QLatin1String("vt480_voltage_volts")) ||
            !samples(text).join('\n').contains(QLatin1String("vt480_voltage_volts{")));
    // The time of the last good pass stays.
    QVERIFY(valueOf(text, "vt480_last_success_timestamp_seconds{id=\"1\",port=\"/dev/ttyUSB0\"}"));
}

// Between a failed pass and the offline mark the meter is still up, with the readings of its
// last good pass, and the time of that pass says how old they are; once marked, it shows
// none.
void TestMetrics::failedPassBeforeOffline()
{
    vt480::LineState line(port, {1});
    line.passSucceeded(record(1, 48000101));
    line.passFailed(now(), 1);
    line.passFailed(now(), 1);
    const QString failed = scrape(line);
    QCOMPARE(valueOf(failed, R"(vt480_up{id="1",port="/dev/ttyUSB0"})"), 1.0);
    QCOMPARE(valueOf(failed, R"(vt480_voltage_volts{id="1",port="/dev/ttyUSB0"})"), 230.1);
    QCOMPARE(valueOf(failed, R"(vt480_failed_passes_total{id="1",port="/dev/ttyUSB0"})"), 2.0);
    QCOMPARE(valueOf(failed, R"(vt480_last_success_timestamp_seconds{id="1",port="/dev/ttyUSB0"})"),
             1797400000.123);

    vt480::MeterSilent silent;
    silent.time = now();
    silent.unitId = 1;
    line.meterSilent(silent);
    const QString offline = scrape(line);
    QCOMPARE(valueOf(offline, R"(vt480_up{id="1",port="/dev/ttyUSB0"})"), 0.0);
    QVERIFY(!valueOf(offline, R"(vt480_voltage_volts{id="1",port="/dev/ttyUSB0"})"));
    QCOMPARE(valueOf(offline, R"(vt480_last_success_timestamp_seconds{id="1",port="/dev/ttyUSB0"})"),
             1797400000.123);
}

void TestMetrics::exchanges()
{
    vt480::LineState line(port, {1});
    line.exchanged({1, Exchange::Outcome::Answered, 0, 0.015});
    line.exchanged({1, Exchange::Outcome::NoAnswer, 0, 0.21});
    line.exchanged({1, Exchange::Outcome::Exception, 2, 0.018});
    line.exchanged({1, Exchange::Outcome::NoAnswer, 0, 0.001, true}); // no exchange with the meter
    line.exchanged({9, Exchange::Outcome::Answered, 0, 0.015});     // not a meter of this line
    line.retried({1, Exchange::Outcome::NoAnswer, 0, 0.21});
    line.retried({9, Exchange::Outcome::CrcError, 0, 0.02}); // not a meter of this line
    const QString text = scrape(line);
    const QString labels = QStringLiteral("id=\"1\",port=\"/dev/ttyUSB0\"");
    QCOMPARE(valueOf(text, "vt480_timeouts_total{" + labels + "}"), 1.0);
    QCOMPARE(valueOf(text, "vt480_retries_total{" + labels + "}"), 1.0);
    QVERIFY(text.contains("# TYPE vt480_retries_total counter"));
    QCOMPARE(valueOf(text, "vt480_exchange_duration_seconds_count{" + labels + "}"), 3.0);
    QCOMPARE(valueOf(text, "vt480_exchange_duration_seconds_bucket{" + labels + ",le=\"0.02\"}"),
             2.0);
    QCOMPARE(valueOf(text, "vt480_exchange_duration_seconds_bucket{" + labels + ",le=\"0.2\"}"),
             2.0);
    QCOMPARE(valueOf(text, "vt480_exchange_duration_seconds_bucket{" + labels + ",le=\"0.25\"}"),
             3.0);
    QCOMPARE(valueOf(text, "vt480_exchange_duration_seconds_bucket{" + labels + ",le=\"+Inf\"}"),
             3.0);
    QVERIFY(qAbs(*valueOf(text, "vt480_exchange_duration_seconds_sum{" + labels + "}") - 0.243) <
            1e-9);
}

// Every outcome has its series from the start; the turnaround counts the exchanges that got
// a byte, and a failed port is no exchange.
void TestMetrics::outcomesCounted()
{
    vt480::LineState line(port, {1, 2});
    const QString before = scrape(line);
    const QStringList outcomes{"answered",    "no_answer", "cut_short", "crc_error", "other_unit",
                               "wrong_shape", "exception", "echo",      "garbage",   "late"};
    for (const QString &outcome : outcomes) {
        QCOMPARE(
            valueOf(before, QStringLiteral(
                                R"(vt480_exchanges_total{id="2",outcome="%1",port="/dev/ttyUSB0"})")
                                .arg(outcome)),
            0.0);
    }
    QCOMPARE(valueOf(before, R"(vt480_turnaround_seconds_count{id="2",port="/dev/ttyUSB0"})"), 0.0);

    auto exchange = [&line](Exchange::Outcome outcome, qint64 turnaroundUs,
                            bool portFailed = false) {
        Exchange e{1, outcome, 0, 0.03, portFailed};
        e.turnaroundUs = turnaroundUs;
        line.exchanged(e);
    };
    exchange(Exchange::Outcome::Answered, 4000);
    exchange(Exchange::Outcome::Answered, 12000);
    exchange(Exchange::Outcome::CrcError, 1500000);
    exchange(Exchange::Outcome::NoAnswer, -1);
    exchange(Exchange::Outcome::NoAnswer, -1, true);
    const QString text = scrape(line);
    const QString labels = QStringLiteral(R"(id="1",port="/dev/ttyUSB0")");
    const auto count = [&](const char *outcome) {
        return valueOf(
            text,
            QStringLiteral(R"(vt480_exchanges_total{id="1",outcome="%1",port="/dev/ttyUSB0"})")
                .arg(QLatin1String(outcome)));
    };
    QCOMPARE(count("answered"), 2.0);
    QCOMPARE(count("crc_error"), 1.0);
    QCOMPARE(count("no_answer"), 1.0);
    QCOMPARE(count("echo"), 0.0);
    QVERIFY(text.contains("# TYPE vt480_exchanges_total counter"));
    QVERIFY(text.contains("# TYPE vt480_turnaround_seconds histogram"));
    QCOMPARE(valueOf(text, "vt480_turnaround_seconds_count{" + labels + "}"), 3.0);
    QCOMPARE(valueOf(text, "vt480_turnaround_seconds_bucket{" + labels + ",le=\"0.005\"}"), 1.0);
    QCOMPARE(valueOf(text, "vt480_turnaround_seconds_bucket{" + labels + ",le=\"0.02\"}"), 2.0);
    QCOMPARE(valueOf(text, "vt480_turnaround_seconds_bucket{" + labels + ",le=\"1\"}"), 2.0);
    QCOMPARE(valueOf(text, "vt480_turnaround_seconds_bucket{" + labels + ",le=\"+Inf\"}"), 3.0);
    QVERIFY(qAbs(*valueOf(text, "vt480_turnaround_seconds_sum{" + labels + "}") - 1.516) < 1e-9);
}

// The causes on their info series, from a snapshot as the line state gives it: present while
// the cause is, and only then.
void TestMetrics::causes_data()
{
    QTest::addColumn<bool>("portUp");
    QTest::addColumn<QString>("portCause");
    QTest::addColumn<bool>("errorsKept");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QStringList>("rules");
    QTest::addColumn<QStringList>("expected"); // the sample lines of the cause series

    QTest::newRow("healthy") << true << QString() << false << QString() << QStringList()
                             << QStringList{R"(vt480_port_up{port="/dev/ttyUSB0"} 1)"};
    QTest::newRow("port down")
        << false << "Input/output error" << false << "port down" << QStringList()
        << QStringList{
               R"(vt480_meter_problem_info{id="4",port="/dev/ttyUSB0",problem="port down"} 1)",
               R"(vt480_port_up{port="/dev/ttyUSB0"} 0)",
               R"(vt480_port_down_info{cause="Input/output error",port="/dev/ttyUSB0"} 1)"};
    QTest::newRow("uart counters and findings")
        << true << QString() << true << "CRC error" << QStringList{"noise", "timeout", "noise"}
        << QStringList{
               R"(vt480_meter_problem_info{id="4",port="/dev/ttyUSB0",problem="CRC error"} 1)",
               R"(vt480_port_up{port="/dev/ttyUSB0"} 1)",
               R"(vt480_port_errors_total{kind="break",port="/dev/ttyUSB0"} 0)",
               R"(vt480_port_errors_total{kind="framing",port="/dev/ttyUSB0"} 17)",
               R"(vt480_port_errors_total{kind="overrun",port="/dev/ttyUSB0"} 1)",
               R"(vt480_port_errors_total{kind="parity",port="/dev/ttyUSB0"} 3)",
               R"(vt480_line_finding_info{port="/dev/ttyUSB0",rule="noise"} 1)",
               R"(vt480_line_finding_info{port="/dev/ttyUSB0",rule="timeout"} 1)"};
}

void TestMetrics::causes()
{
    QFETCH(bool, portUp);
    QFETCH(QString, portCause);
    QFETCH(bool, errorsKept);
    QFETCH(QString, problem);
    QFETCH(QStringList, rules);
    QFETCH(QStringList, expected);
    vt480::LineSnapshot line;
    line.port = port;
    line.pollingSince = now();
    line.portStatus = {portUp, portCause, now()};
    line.portErrors = {errorsKept, 17, 3, 1, 0};
    vt480::MeterState meter;
    meter.unitId = 4;
    meter.problem = problem;
    line.meters.push_back(meter);
    for (const QString &rule : rules) {
        vt480::Finding finding;
        finding.rule = rule;
        line.findings.push_back(finding);
    }
    const QString text =
        QString::fromStdString(prometheus::TextSerializer().Serialize(vt480::lineMetrics(line)));
    const QStringList shown =
        samples(text).filter(QRegularExpression("^vt480_(meter_problem_info|port_up|port_down_info|"
                                                "port_errors_total|line_finding_info)\\{"));
    QCOMPARE(shown, expected);
}

void TestMetrics::processStat_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<double>("cpuSeconds");
    QTest::addColumn<double>("startSeconds");
    QTest::addColumn<double>("virtualBytes");
    QTest::addColumn<double>("residentBytes");
    // proc(5): utime 14, stime 15, starttime 22 (ticks), vsize 23 (bytes), rss 24 (pages).
    const QByteArray tail = " S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 3 0 12345 104857600 2560 "
                            "18446744073709551615 1 1 0 0 0 0 0 0 0\n";
    QTest::newRow("plain") << "4242 (vt480)" + tail << true << 3.0 << 123.45 << 104857600.0
                           << 10485760.0;
    // A command name may hold spaces and parentheses: the fields follow its last ')'.
    QTest::newRow("name with ) and spaces")
        << "4242 (a) 9 9 (b c)" + tail << true << 3.0 << 123.45 << 104857600.0 << 10485760.0;
    QTest::newRow("cut short") << QByteArray("4242 (vt480) S 1 2 3 4 5 6 7 8 9 10 250 50\n")
                               << false << 0.0 << 0.0 << 0.0 << 0.0;
    QTest::newRow("no name") << QByteArray("4242 vt480 S 1 2 3") << false << 0.0 << 0.0 << 0.0
                             << 0.0;
    QTest::newRow("not a number") << "4242 (vt480)" + QByteArray(tail).replace("250", "x50")
                                  << false << 0.0 << 0.0 << 0.0 << 0.0;
}

void TestMetrics::processStat()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, parsed);
    vt480::ProcessStat stat;
    QCOMPARE(vt480::parseProcessStat(line.constData(), 100, 4096, stat), parsed);
    if (!parsed)
        return;
    QTEST(stat.cpuSeconds, "cpuSeconds");
    QTEST(stat.startSeconds, "startSeconds");
    QTEST(stat.virtualBytes, "virtualBytes");
    QTEST(stat.residentBytes, "residentBytes");
}

void TestMetrics::processFigures()
{
    // This very process's figures, beside what the system says otherwise.
    const vt480::ProcessMetrics metrics(vt480::buildLabels());
    const QString before = scrape(metrics);
    for (const char *type : {"# TYPE process_cpu_seconds_total counter",
                             "# TYPE process_resident_memory_bytes gauge",
                             "# TYPE process_virtual_memory_bytes gauge",
                             "# TYPE process_start_time_seconds gauge",
                             "# TYPE process_open_fds gauge", "# TYPE process_max_fds gauge"})
        QVERIFY2(before.contains(QLatin1String(type)), type);
    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    QCOMPARE(valueOf(before, "process_max_fds"), double(limit.rlim_cur));
    // Three more descriptors are three more.
    int fds[2] = {-1, -1};
    QCOMPARE(pipe(fds), 0);
    const int third = dup(fds[0]);
    QVERIFY(third >= 0);
    const QString opened = scrape(metrics);
    close(fds[0]);
    close(fds[1]);
    close(third);
    QCOMPARE(*valueOf(opened, "process_open_fds"), *valueOf(before, "process_open_fds") + 3);
    // The test began a moment ago; its memory is megabytes, within its address space.
    const double started = *valueOf(before, "process_start_time_seconds");
    const double nowSeconds = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    QVERIFY2(started <= nowSeconds + 1 && started > nowSeconds - 600, qPrintable(QString::number(started)));
    const double resident = *valueOf(before, "process_resident_memory_bytes");
    QVERIFY(resident > 1e6);
    QVERIFY(*valueOf(before, "process_virtual_memory_bytes") > resident);
    // Processor time spent shows.
    const double cpu = *valueOf(before, "process_cpu_seconds_total");
    volatile double sink = 0;
    QElapsedTimer spent;
    spent.start();
    while (spent.elapsed() < 300)
        sink = sink + 1;
    QVERIFY(*valueOf(scrape(metrics), "process_cpu_seconds_total") > cpu);
}

void TestMetrics::buildAndLineInfo()
{
    const QString build = scrape(vt480::ProcessMetrics(vt480::buildLabels()));
    const QString info = samples(build).filter(QStringLiteral("vt480_build_info")).value(0);
    QVERIFY2(info.endsWith(QLatin1String("} 1")), qPrintable(info));
    QVERIFY2(info.contains(QStringLiteral("qt=\"%1\"").arg(QLatin1String(qVersion()))), qPrintable(info));
    QVERIFY2(info.contains(QRegularExpression(QStringLiteral("libmodbus=\"3\\.\\d+\\.\\d+\""))),
             qPrintable(info));
    QVERIFY2(info.contains(QRegularExpression(QStringLiteral("version=\"\\d+\\.\\d+"))), qPrintable(info));

    // A line's name from the site file, or its port when it has none, by its port.
    vt480::Site site;
    site.setLines({{QStringLiteral("board A"), std::make_shared<vt480::LineState>(port, QVector<int>{1}), nullptr},
                   {QStringLiteral("/dev/ttyUSB1"),
                    std::make_shared<vt480::LineState>(QStringLiteral("/dev/ttyUSB1"), QVector<int>{2}),
                    nullptr}});
    const QStringList lines = samples(scrape(vt480::SiteMetrics(site, true))).filter("vt480_line_info");
    QCOMPARE(lines, (QStringList{R"(vt480_line_info{name="board A",port="/dev/ttyUSB0"} 1)",
                                 R"(vt480_line_info{name="/dev/ttyUSB1",port="/dev/ttyUSB1"} 1)"}));
}

void TestMetrics::promtoolFindsNothing()
{
    const QString promtool = peers::find(QStringLiteral("promtool"));
    VT480_REQUIRE_PEER(promtool, "promtool", "prometheus");
    // A scrape as serve gives it: the site's lines and the process.
    const auto line = std::make_shared<vt480::LineState>(port, QVector<int>{1, 2, 7});
    line->passSucceeded(record(1, 48000101));
    line->passFailed(now(), 2);
    line->exchanged({1, Exchange::Outcome::Answered, 0, 0.015});
    line->exchanged({2, Exchange::Outcome::NoAnswer, 0, 0.21});
    vt480::Site site;
    site.setLines({{QStringLiteral("board A"), line, nullptr}});
    // And, apart (a family comes once a scrape), the series that only a sick line has.
    vt480::LineSnapshot sick = line->snapshot();
    sick.portStatus = {false, QStringLiteral("Input/output error"), now()};
    sick.portErrors = {true, 1, 2, 3, 4};
    sick.meters[0].problem = QStringLiteral("port down");
    sick.findings.push_back({QStringLiteral("line-silent"), {}, {}, {}, {}, now()});
    for (const QString &text : {scrape(vt480::SiteMetrics(site, true)) +
                                    scrape(vt480::ProcessMetrics(vt480::buildLabels())),
                                QString::fromStdString(prometheus::TextSerializer().Serialize(
                                    vt480::lineMetrics(sick)))}) {
        QProcess p;
        p.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        QVERIFY(p.waitForStarted());
        p.write(text.toUtf8());
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(60000));
        const QByteArray said = p.readAllStandardOutput() + p.readAllStandardError();
        QVERIFY2(said.isEmpty(), said.constData());
        QCOMPARE(p.exitCode(), 0);
    }
}

QTEST_GUILESS_MAIN(TestMetrics)
#include "tst_metrics.moc"
