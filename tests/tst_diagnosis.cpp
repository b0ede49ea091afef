// SPDX-License-Identifier: MIT
// The line doctor's rules on their own: windows of a line's exchanges, as a fault leaves them,
// and the findings they must give (and, for a healthy or lightly noisy line, must not).
#include "diagnosis.h"
#include "findingnotes.h"

#include <QtTest>

using vt480::ExchangeRecord;
using vt480::Finding;
using vt480::LineEvidence;

namespace {

// 12:03:10 UTC on the day of the tests' examples.
constexpr qint64 startMs = 1798977790000;

// One exchange of a meter in the windows' shorthand:
//   a answered (turnaround 20 ms)      s answered, slowly (180 ms of the 200 ms time-out)
//   l answered after a late reply was discarded
//   n no answer   c cut short   r CRC error   d CRC error, longer than asked (two senders)
//   o another unit   w wrong shape   g garbage   x echo
//   e exception 02 to the polling   f exception 02 to a gateway client   h exception 04
ExchangeRecord record(int id, QChar kind)
{
    ExchangeRecord r;
    r.unitId = id;
    r.function = 4;
    r.address = 0x0034;
    r.count = 2;
    r.sent = QByteArray::fromHex("0104003400020000");
    const auto failed = [&r](ExchangeOutcome o, const char *hex) {
        r.outcome = o;
        r.received = QByteArray::fromHex(hex);
        r.turnaroundUs = r.received.isEmpty() ? -1 : 20000;
    };
    r.turnaroundUs = 20000;
    switch (kind.toLatin1()) {
    case 'a': break;
    case 's': r.turnaroundUs = 180000; break;
    case 'l': r.lateDiscards = 1; break;
    case 'n': failed(ExchangeOutcome::NoAnswer, ""); break;
    case 'c': failed(ExchangeOutcome::CutShort, "010404"); break;
    case 'r': failed(ExchangeOutcome::CrcError, "010404434a0000ffff"); break;
    case 'd': failed(ExchangeOutcome::CrcError, "010404434a0000ffff00fe"); break;
    case 'o': failed(ExchangeOutcome::OtherUnit, "020404434a00001234"); break;
    case 'w': failed(ExchangeOutcome::WrongShape, "0103020000b844"); break;
    case 'g': failed(ExchangeOutcome::Garbage, "fe80fe00"); break;
    case 'x': failed(ExchangeOutcome::Echo, "0104003400020000"); break;
    case 'e': case 'f': case 'h':
        failed(ExchangeOutcome::Exception, kind == QLatin1Char('h') ? "0184040000" : "0184020000");
        r.exceptionCode = kind == QLatin1Char('h') ? 4 : 2;
        r.gateway = kind == QLatin1Char('f');
        break;
    default: qFatal("unknown exchange %c", kind.toLatin1());
    }
    return r;
}

// "1=a20n3 2=a23": each meter's exchanges as runs of a kind, asked in passes, one exchange of
// each meter per pass, a second apart.
std::vector<ExchangeRecord> windowOf(const QString &text)
{
    std::vector<std::pair<int, QString>> meters;
    for (const QString &part : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList idAndRuns = part.split(QLatin1Char('='));
        QString kinds;
        const QString &runs = idAndRuns.at(1);
        for (int i = 0; i < runs.size();) {
            const QChar kind = runs.at(i++);
            int n = 0;
            while (i < runs.size() && runs.at(i).isDigit())
                n = n * 10 + runs.at(i++).digitValue();
            kinds += QString(std::max(1, n), kind);
        }
        meters.emplace_back(idAndRuns.at(0).toInt(), kinds);
    }
    std::vector<ExchangeRecord> out;
    for (int pass = 0;; ++pass) {
        bool any = false;
        for (const auto &[id, kinds] : meters) {
            if (pass >= kinds.size())
                continue;
            any = true;
            ExchangeRecord r = record(id, kinds.at(pass));
            r.seq = out.size() + 1;
            r.timeMs = startMs + qint64(pass) * 1000 + qint64(out.size() % 7);
            out.push_back(r);
        }
        if (!any)
            return out;
    }
}

// "meter-silent:2 noise": each finding as its rule and, for a meter's, its ids.
QString named(const std::vector<Finding> &findings)
{
    QStringList names;
    for (const Finding &f : findings) {
        QStringList ids;
        for (int id : f.ids)
            ids << QString::number(id);
        names << (ids.isEmpty() ? f.rule : f.rule + QLatin1Char(':') + ids.join(QLatin1Char(',')));
    }
    return names.join(QLatin1Char(' '));
}

QVector<int> idsOf(const QString &text)
{
    QVector<int> ids;
    for (const QString &id : text.split(QLatin1Char(',')))
        ids << id.toInt();
    return ids;
}

} // namespace

class TestDiagnosis : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void windows_data();
    void windows();
    void eachFindingSaysWhatAndWhy();
    void portDownGivesNone();
    void restartedCountersAreNoFaults();
    void notesSayEachOnce();
};

void TestDiagnosis::windows_data()
{
    QTest::addColumn<QString>("ids");
    QTest::addColumn<QString>("window");
    QTest::addColumn<int>("framingErrors"); // at the port within the window
    QTest::addColumn<bool>("baudChanged");
    QTest::addColumn<QString>("findings");
    QTest::addColumn<QString>("says"); // in one finding's text, evidence or advice

    QTest::newRow("healthy line of four") << "1,2,3,4" << "1=a50 2=a50 3=a50 4=a50" << 0 << false
                                          << "" << "";
    QTest::newRow("healthy, just after a baud change")
        << "1,2" << "1=a30 2=a30" << 0 << true << "" << "";
    QTest::newRow("one late reply is no time-out")
        << "1,2" << "1=a29l1 2=a30" << 0 << false << "" << "";
    QTest::newRow("two slow replies are no time-out")
        << "1,2" << "1=a28s2 2=a30" << 0 << false << "" << "";
    QTest::newRow("0.1 % noise: a garbled reply here and there")
        << "1,2,3,4" << "1=a20r1a29 2=a40c1a9 3=a50 4=a10o1a39" << 0 << false << "" << "";
    QTest::newRow("0.1 % noise, unluckily on one meter")
        << "1,2,3,4" << "1=a20r1a9r1a9r1a9 2=a50 3=a50 4=a50" << 0 << false << "" << "";
    QTest::newRow("a stray framing error on a healthy line")
        << "1,2" << "1=a30 2=a30" << 1 << false << "" << "";
    QTest::newRow("a meter not yet judged: two exchanges")
        << "1,2" << "1=a30 2=n2" << 0 << false << "" << "";

    QTest::newRow("a gateway client asks an id that nobody has")
        << "1,2" << "1=a20 2=a20 9=n5" << 0 << false << "" << "";
    QTest::newRow("one meter never answers")
        << "1,2,3" << "1=a20 2=n5 3=a20" << 0 << false << "meter-silent:2"
        << "id 2 never answers while 1 and 3 do";
    QTest::newRow("two meters never answer")
        << "1,2,3" << "1=a20 2=n5 3=n4" << 0 << false << "meter-silent:2 meter-silent:3"
        << "`vt480 scan` finds its id";
    QTest::newRow("no meter answers, not a byte")
        << "1,2" << "1=n10 2=n10" << 0 << false << "line-silent" << "A/B";
    QTest::newRow("silent just after a baud change")
        << "1,2" << "1=n10 2=n10" << 0 << true << "line-silent baud" << "`vt480 scan --baud`";
    QTest::newRow("garbage from every meter")
        << "1,2" << "1=g10 2=g6r2c2" << 0 << false << "baud" << "`vt480 scan --baud`";
    // A transceiver that turns round too late garbles as a wrong rate does.
    QTest::newRow("garbage: the direction control too")
        << "1,2" << "1=g10 2=g6r2c2" << 0 << false << "baud"
        << "`--rs485 kernel` or `rts`, by the RS-485 wiring table of the README";
    QTest::newRow("framing errors, hardly a byte judged")
        << "1,2" << "1=c10 2=n10" << 25 << false << "baud" << "25 framing or parity errors";
    QTest::newRow("CRC errors on every meter")
        << "1,2,3" << "1=a15r5 2=a16c4 3=a15r5" << 0 << false << "noise" << "120 ohm at both ends";
    QTest::newRow("CRC errors on three meters of four, one lucky")
        << "1,2,3,4" << "1=a15r5 2=a16c4 3=a20 4=a17r3" << 0 << false << "noise" << "on 3 of 4 meters";
    QTest::newRow("every reply a CRC error: frames of the right shape")
        << "1,2" << "1=r10 2=r10" << 0 << false << "noise" << "20 CRC errors";
    QTest::newRow("CRC errors on one meter")
        << "1,2,3" << "1=a30 2=a20r10 3=a30" << 0 << false << "drop-cable:2" << "drop cable";
    QTest::newRow("cut-short replies on one meter")
        << "1,2" << "1=a30 2=a22c8" << 0 << false << "drop-cable:2" << "8 cut short";
    QTest::newRow("replies from another id")
        << "1,2" << "1=a30 2=a25o5" << 0 << false << "duplicate-id:2" << "5 of 30 replies";
    QTest::newRow("two meters answer one id")
        << "1,2" << "1=a30 2=a18d12" << 0 << false << "duplicate-id:2" << "12 garbled";
    QTest::newRow("the adapter echoes")
        << "1,2" << "1=x10 2=x10" << 0 << false << "echo" << "echo off";
    QTest::newRow("an echo: the direction control too")
        << "1,2" << "1=x10 2=x10" << 0 << false << "echo"
        << "`--rs485 rts`, RE tied to DE: the RS-485 wiring table of the README";
    QTest::newRow("replies close to the time-out")
        << "1,2" << "1=a20s10 2=a30" << 0 << false << "timeout:1" << "--timeout 300";
    QTest::newRow("replies after the time-out spoil the next")
        << "1,2" << "1=a10l5n5 2=a20" << 0 << false << "timeout:1" << "--timeout 450";
    QTest::newRow("exceptions 02 on a register it should have")
        << "1,2" << "1=a20e3 2=a23" << 0 << false << "other-model:1" << "0x0034 (3)";
    QTest::newRow("a gateway client's exceptions are its own")
        << "1,2" << "1=a20f5 2=a25" << 0 << false << "" << "";
    QTest::newRow("exception 04 is no other model")
        << "1,2" << "1=a20h5 2=a25" << 0 << false << "" << "";
}

void TestDiagnosis::windows()
{
    QFETCH(QString, ids);
    QFETCH(QString, window);
    QFETCH(int, framingErrors);
    QFETCH(bool, baudChanged);
    QFETCH(QString, findings);
    QFETCH(QString, says);
    LineEvidence e;
    e.exchanges = windowOf(window);
    e.ids = idsOf(ids);
    e.timeoutMs = 200;
    e.errorsBefore = {true, 100, 4, 0, 0};
    e.errorsNow = {true, 100 + std::uint64_t(framingErrors), 4, 0, 0};
    e.baudChangedRecently = baudChanged;
    const std::vector<Finding> got = vt480::diagnose(e);
    QCOMPARE(named(got), findings);
    if (says.isEmpty())
        return;
    QStringList all;
    for (const Finding &f : got)
        all << f.text << f.evidence << f.advice;
    QVERIFY2(all.join(QLatin1Char('\n')).contains(says), qPrintable(all.join(QLatin1Char('\n'))));
}

void TestDiagnosis::eachFindingSaysWhatAndWhy()
{
    LineEvidence e;
    e.exchanges = windowOf(QStringLiteral("1=a20 2=n6 3=a20"));
    e.ids = {1, 2, 3};
    e.timeoutMs = 200;
    const std::vector<Finding> got = vt480::diagnose(e);
    QCOMPARE(got.size(), size_t(1));
    const Finding &f = got.front();
    QCOMPARE(f.rule, QStringLiteral("meter-silent"));
    QCOMPARE(f.ids, QVector<int>{2});
    QCOMPARE(f.text, QStringLiteral("id 2 never answers while 1 and 3 do"));
    QCOMPARE(f.evidence, QStringLiteral("0 of 6 requests answered since 12:03:10"));
    QCOMPARE(f.advice,
             QStringLiteral("check its id, its wiring and its power; `vt480 scan` finds its id"));
    QCOMPARE(f.since, QDateTime::fromMSecsSinceEpoch(e.exchanges[1].timeMs, Qt::UTC));
    // The same evidence, the same findings.
    QCOMPARE(named(vt480::diagnose(e)), QStringLiteral("meter-silent:2"));
}

void TestDiagnosis::portDownGivesNone()
{
    LineEvidence e;
    e.exchanges = windowOf(QStringLiteral("1=n10 2=n10"));
    e.ids = {1, 2};
    e.timeoutMs = 200;
    e.portUp = false;
    QCOMPARE(named(vt480::diagnose(e)), QString());
    e.exchanges.clear();
    e.portUp = true;
    QCOMPARE(named(vt480::diagnose(e)), QString());
}

void TestDiagnosis::restartedCountersAreNoFaults()
{
    // A port opened again starts its driver's counters afresh: what it counts since is all.
    LineEvidence e;
    e.exchanges = windowOf(QStringLiteral("1=a30 2=a30"));
    e.ids = {1, 2};
    e.timeoutMs = 200;
    e.errorsBefore = {true, 5000, 10, 0, 0};
    e.errorsNow = {true, 0, 0, 0, 0};
    QCOMPARE(named(vt480::diagnose(e)), QString());
}

// What serve says on stderr as findings come and go: each once as it appears and once as it
// clears, and once that the port keeps no counters.
void TestDiagnosis::notesSayEachOnce()
{
    const auto silent = [](int id) {
        return Finding{QStringLiteral("meter-silent"), {id},
                       QStringLiteral("id %1 never answers while 1 does").arg(id),
                       QStringLiteral("0 of 4 requests answered since 12:03:10"),
                       QStringLiteral("check its id"), {}};
    };
    vt480::cli::FindingNotes notes;
    const vt480::PortErrors none;
    QCOMPARE(notes.update({}, nullptr), QStringList());
    QCOMPARE(notes.update({silent(2)}, &none),
             (QStringList{"finding: id 2 never answers while 1 does (0 of 4 requests answered "
                          "since 12:03:10); check its id",
                          "port keeps no UART error counters (a pseudo-terminal, a network line "
                          "or a driver without them)"}));
    // Its evidence grows while it holds: it is the same finding.
    Finding more = silent(2);
    more.evidence = QStringLiteral("0 of 9 requests answered since 12:03:10");
    QCOMPARE(notes.update({more}, &none), QStringList());
    QCOMPARE(notes.update({more, silent(3)}, &none),
             QStringList{"finding: id 3 never answers while 1 does (0 of 4 requests answered "
                         "since 12:03:10); check its id"});
    QCOMPARE(notes.update({silent(3)}, nullptr),
             QStringList{"cleared: id 2 never answers while 1 does"});
    QCOMPARE(notes.update({}, &none), QStringList{"cleared: id 3 never answers while 1 does"});
    QCOMPARE(notes.update({}, &none), QStringList());
}

QTEST_GUILESS_MAIN(TestDiagnosis)
#include "tst_diagnosis.moc"
