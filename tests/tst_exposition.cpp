// SPDX-License-Identifier: MIT
// The reader of the Prometheus text format that the tests and benchmarks judge scrapes with: a
// reader that took a malformed line, or split a quoted value, would hide the fault it is there
// to show.
#include "exposition.h"

#include <QtTest>

#include <cmath>

class TestExposition : public QObject
{
    Q_OBJECT

private slots:
    void sample_data();
    void sample();
    void refused_data();
    void refused();
    void findsByLabels();
};

void TestExposition::sample_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("series");
    QTest::addColumn<QByteArray>("labels"); // key=value;key=value, values unescaped
    QTest::addColumn<double>("value");

    QTest::newRow("no labels") << QByteArray("process_cpu_seconds_total 0.25")
                               << QByteArray("process_cpu_seconds_total")
                               << QByteArray("process_cpu_seconds_total") << QByteArray() << 0.25;
    QTest::newRow("labels") << QByteArray(R"(vt480_up{id="1",port="/dev/ttyUSB0"} 1)")
                            << QByteArray("vt480_up")
                            << QByteArray(R"(vt480_up{id="1",port="/dev/ttyUSB0"})")
                            << QByteArray("id=1;port=/dev/ttyUSB0") << 1.0;
    QTest::newRow("space, comma and escapes in a value")
        << QByteArray(R"(vt480_line_info{name="board A, \"west\" \\ 2\nb",port="/dev/ttyUSB1"} 1)")
        << QByteArray("vt480_line_info")
        << QByteArray(R"(vt480_line_info{name="board A, \"west\" \\ 2\nb",port="/dev/ttyUSB1"})")
        << QByteArray("name=board A, \"west\" \\ 2\nb;port=/dev/ttyUSB1") << 1.0;
    QTest::newRow("exponent, time stamp")
        << QByteArray(R"(vt480_total_energy_joules_total{id="7"} 4.887e+09 1797400000123)")
        << QByteArray("vt480_total_energy_joules_total")
        << QByteArray(R"(vt480_total_energy_joules_total{id="7"})") << QByteArray("id=7")
        << 4.887e9;
    QTest::newRow("+Inf bucket") << QByteArray(R"(x_bucket{le="+Inf"} 3)") << QByteArray("x_bucket")
                                 << QByteArray(R"(x_bucket{le="+Inf"})") << QByteArray("le=+Inf")
                                 << 3.0;
    QTest::newRow("empty braces") << QByteArray("x{} -2") << QByteArray("x") << QByteArray("x{}")
                                  << QByteArray() << -2.0;
}

void TestExposition::sample()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, series);
    QFETCH(QByteArray, labels);
    QFETCH(double, value);
    QByteArray bad;
    const std::vector<exposition::Sample> samples =
        exposition::parse("# HELP x A help text.\n# TYPE x gauge\n\n" + line + "\n", &bad);
    QVERIFY2(bad.isEmpty(), bad.constData());
    QCOMPARE(samples.size(), size_t(1));
    const exposition::Sample &s = samples.front();
    QCOMPARE(s.name, name);
    QCOMPARE(s.series, series);
    QByteArrayList written;
    for (const auto &[k, v] : s.labels)
        written << k + '=' + v;
    QCOMPARE(written.join(';'), labels);
    QCOMPARE(s.value, value);
}

void TestExposition::refused_data()
{
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("no value") << QByteArray(R"(vt480_up{id="1"})");
    QTest::newRow("value not a number") << QByteArray("vt480_up one");
    QTest::newRow("label not quoted") << QByteArray("vt480_up{id=1} 1");
    QTest::newRow("value not closed") << QByteArray(R"(vt480_up{id="1} 1)");
    QTest::newRow("unknown escape") << QByteArray(R"(vt480_up{id="\t"} 1)");
    QTest::newRow("braces not closed") << QByteArray(R"(vt480_up{id="1" 1)");
    QTest::newRow("no name") << QByteArray("{id=\"1\"} 1");
    QTest::newRow("three fields") << QByteArray("vt480_up 1 2 3");
}

void TestExposition::refused()
{
    QFETCH(QByteArray, line);
    QByteArray bad;
    const std::vector<exposition::Sample> samples =
        exposition::parse("ok 1\n" + line + "\nok 2\n", &bad);
    QCOMPARE(bad, line);
    QCOMPARE(samples.size(), size_t(2));
    QCOMPARE(samples.back().value, 2.0);
}

void TestExposition::findsByLabels()
{
    const std::vector<exposition::Sample> samples =
        exposition::parse("vt480_up{id=\"1\",port=\"/dev/ttyUSB0\"} 0\n"
                          "vt480_up{id=\"1\",port=\"/dev/ttyUSB1\"} 1\n"
                          "vt480_up{id=\"2\",port=\"/dev/ttyUSB1\"} 1\n");
    const exposition::Sample *s =
        exposition::find(samples, "vt480_up", {{"port", "/dev/ttyUSB1"}, {"id", "1"}});
    QVERIFY(s);
    QCOMPARE(s->value, 1.0);
    QCOMPARE(exposition::find(samples, "vt480_up"), &samples.front());
    QVERIFY(!exposition::find(samples, "vt480_up", {{"id", "3"}}));
    QVERIFY(!exposition::find(samples, "vt480_port_up"));
    QCOMPARE(exposition::valueOf(samples, R"(vt480_up{id="2",port="/dev/ttyUSB1"})"), 1.0);
    QVERIFY(!exposition::valueOf(samples, R"(vt480_up{port="/dev/ttyUSB1",id="2"})"));
}

QTEST_APPLESS_MAIN(TestExposition)
#include "tst_exposition.moc"
