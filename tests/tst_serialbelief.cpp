// SPDX-License-Identifier: MIT
// The rule that a meter's changed serial number is believed only when two passes in a row
// agree on it, pass after pass, as the polling applies it to each meter.
#include "serialbelief.h"

#include <QtTest>

using vt480::Failure;

class TestSerialBelief : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void passes_data();
    void passes();
    void failureSaysWhatChanged();
};

void TestSerialBelief::passes_data()
{
    // Each pass as "id:serial", or "id:-" for a pass that failed before its serial number was
    // judged; what each pass comes to ("ok": it stands, "fail": it fails, "-": it had
    // failed already); and the serial numbers believed afterwards, as "id:serial".
    QTest::addColumn<QString>("passes");
    QTest::addColumn<QString>("verdicts");
    QTest::addColumn<QString>("believed");
    QTest::newRow("first serial taken") << "1:100" << "ok" << "1:100";
    QTest::newRow("same serial") << "1:100 1:100 1:100" << "ok ok ok" << "1:100";
    QTest::newRow("changed once") << "1:100 1:200" << "ok fail" << "1:100";
    QTest::newRow("changed twice agreeing") << "1:100 1:200 1:200 1:200" << "ok fail ok ok"
                                            << "1:200";
    QTest::newRow("changed, then back to the old")
        << "1:100 1:200 1:100 1:100" << "ok fail ok ok" << "1:100";
    QTest::newRow("changed, back, changed: not in a row")
        << "1:100 1:200 1:100 1:200" << "ok fail ok fail" << "1:100";
    QTest::newRow("alternating bogus serials") << "1:100 1:200 1:300 1:200 1:300 1:400"
                                               << "ok fail fail fail fail fail" << "1:100";
    QTest::newRow("a failed pass between the two")
        << "1:100 1:200 1:- 1:200 1:200" << "ok fail - fail ok" << "1:200";
    QTest::newRow("a failed first pass: the next serial is the first")
        << "1:- 1:100" << "- ok" << "1:100";
    QTest::newRow("meters apart")
        << "1:100 2:200 1:200 2:200 1:200" << "ok ok fail ok ok" << "1:200 2:200";
    QTest::newRow("another meter's pass between the two")
        << "1:100 1:200 2:300 1:200" << "ok fail ok ok" << "1:200 2:300";
    QTest::newRow("a serial of 0 is no exception") << "1:0 1:7 1:0" << "ok fail ok" << "1:0";
}

void TestSerialBelief::passes()
{
    QFETCH(QString, passes);
    QFETCH(QString, verdicts);
    QFETCH(QString, believed);
    vt480::SerialBelief belief;
    QStringList got;
    QSet<int> ids;
    for (const QString &pass : passes.split(QLatin1Char(' '))) {
        const QStringList parts = pass.split(QLatin1Char(':'));
        const int id = parts.at(0).toInt();
        ids.insert(id);
        if (parts.at(1) == QLatin1String("-")) {
            belief.passFailed(id);
            got << QStringLiteral("-");
            continue;
        }
        const Failure f = belief.check(id, parts.at(1).toInt());
        QVERIFY(!f || f.kind == Failure::Kind::Meter);
        got << (f ? QStringLiteral("fail") : QStringLiteral("ok"));
    }
    QCOMPARE(got.join(QLatin1Char(' ')), verdicts);
    QStringList held;
    QList<int> sorted = ids.values();
    std::sort(sorted.begin(), sorted.end());
    for (int id : sorted) {
        if (const auto serial = belief.believed(id))
            held << QStringLiteral("%1:%2").arg(id).arg(*serial);
    }
    QCOMPARE(held.join(QLatin1Char(' ')), believed);
}

void TestSerialBelief::failureSaysWhatChanged()
{
    vt480::SerialBelief belief;
    QVERIFY(!belief.check(3, 48012345));
    QVERIFY(!belief.believed(4));
    const Failure f = belief.check(3, -1123450880);
    QCOMPARE(f.what, QStringLiteral("serial number of id 3 changed from 48012345 to -1123450880; "
                                    "waiting for a second pass to confirm"));
}

QTEST_GUILESS_MAIN(TestSerialBelief)
#include "tst_serialbelief.moc"
