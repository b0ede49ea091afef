// SPDX-License-Identifier: MIT
// What the line state keeps of a line's exchanges for the doctor and every face: each meter's
// outcomes, turnarounds, last answer and failure and its problem in a word; the line's port
// status, the ring of its last exchanges, and the findings drawn after each pass.
#include "linestate.h"
#include "portcounters.h"

#include <QtTest>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using vt480::Exchange;
using vt480::Failure;
using vt480::LineState;
using vt480::MeterState;

namespace {

const QString port = QStringLiteral("/dev/ttyUSB0");

Exchange exchange(int id, ExchangeOutcome outcome, qint64 turnaroundUs = 20000, int late = 0)
{
    Exchange x;
    x.unitId = id;
    x.outcome = outcome;
    x.exceptionCode = outcome == ExchangeOutcome::Exception ? 2 : 0;
    x.seconds = 0.03;
    x.turnaroundUs = outcome == ExchangeOutcome::NoAnswer ? -1 : turnaroundUs;
    x.lateDiscards = late;
    x.function = 4;
    x.address = 0x0034;
    x.count = 2;
    if (outcome != ExchangeOutcome::Answered) {
        x.sent = QByteArray::fromHex("010400340002300d");
        x.received = QByteArray::fromHex("0104");
    }
    return x;
}

vt480::Record record(int id)
{
    vt480::Record r;
    r.unitId = id;
    r.serial = 48000100 + id;
    r.time = QDateTime::currentDateTimeUtc();
    return r;
}

const MeterState &meter(const vt480::LineSnapshot &s, int id)
{
    for (const MeterState &m : s.meters) {
        if (m.unitId == id)
            return m;
    }
    qFatal("no meter %d", id);
}

QString counted(const vt480::OutcomeCounts &counts)
{
    QStringList parts;
    for (int i = 0; i < vt480::outcomeCount; ++i) {
        if (counts[size_t(i)] > 0)
            parts << QStringLiteral("%1=%2").arg(QLatin1String(vt480::outcomeLabel(vt480::outcomeAt(i))))
                         .arg(counts[size_t(i)]);
    }
    return parts.join(QLatin1Char(' '));
}

// Feeds `events`, one a word: "a" an answered exchange, "n" one with no answer, "r" a CRC
// error, "e" exception 02, "ok" a good pass, "fail" a failed pass, "silent" the offline mark,
// "back" its end, "lost" the port lost.
void feed(LineState &line, const QString &events)
{
    for (const QString &e : events.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (e == QLatin1String("a"))
            line.exchanged(exchange(1, ExchangeOutcome::Answered));
        else if (e == QLatin1String("n"))
            line.exchanged(exchange(1, ExchangeOutcome::NoAnswer));
        else if (e == QLatin1String("r"))
            line.exchanged(exchange(1, ExchangeOutcome::CrcError));
        else if (e == QLatin1String("e"))
            line.exchanged(exchange(1, ExchangeOutcome::Exception));
        else if (e == QLatin1String("ok"))
            line.passSucceeded(record(1));
        else if (e == QLatin1String("fail"))
            line.passFailed(QDateTime::currentDateTimeUtc(), 1,
                            Failure::meter(QStringLiteral("no answer from id 1 at 9600 baud")));
        else if (e == QLatin1String("silent"))
            line.meterSilent({QDateTime::currentDateTimeUtc(), 1, {}});
        else if (e == QLatin1String("back"))
            line.meterBack({QDateTime::currentDateTimeUtc(), 1, {}, 0});
        else if (e == QLatin1String("lost"))
            line.portLost({QDateTime::currentDateTimeUtc(), port,
                           Failure::port(QStringLiteral("gone"), Failure::PortCause::Failed, EIO),
                           2000});
        else
            qFatal("unknown event");
    }
}

} // namespace

class TestLineState : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void countsEveryExchange();
    void problem_data();
    void problem();
    void portStatusWithCause();
    void ringKeepsTheLast200();
    void findingsAfterEachPass();
    void silentMeterStaysFoundPastTheRing();
    void lineFaultAfterAHealthyRing_data();
    void lineFaultAfterAHealthyRing();
    void noiseHeldThroughALuckyWindow();
    void noiseHeldForItsTime();
    void baudHintWhileSilentSinceTheChange();
    void portCountersOfAPseudoTerminal();
};

void TestLineState::countsEveryExchange()
{
    LineState line(port, {1, 2});
    line.exchanged(exchange(1, ExchangeOutcome::Answered, 12000));
    line.exchanged(exchange(1, ExchangeOutcome::Answered, 40000, 2)); // two late discards met
    line.exchanged(exchange(1, ExchangeOutcome::CrcError, 15000));
    line.exchanged(exchange(1, ExchangeOutcome::NoAnswer));
    Exchange gateway = exchange(1, ExchangeOutcome::Exception);
    gateway.gateway = true;
    line.exchanged(gateway);
    Exchange portFailed = exchange(1, ExchangeOutcome::NoAnswer);
    portFailed.portFailed = true; // no exchange with the meter
    line.exchanged(portFailed);
    line.exchanged(exchange(7, ExchangeOutcome::Answered)); // not a meter of this line

    const vt480::LineSnapshot s = line.snapshot();
    const MeterState &m = meter(s, 1);
    QCOMPARE(counted(m.outcomes),
             QStringLiteral("answered=2 no_answer=1 crc_error=1 exception=1 late=2"));
    QCOMPARE(counted(meter(s, 2).outcomes), QString());
    // Turnarounds of those that got a byte: 12, 40, 15 and 20 ms.
    QCOMPARE(m.turnarounds.count, std::uint64_t(4));
    QCOMPARE(m.turnarounds.sumSeconds, 0.087);
    const auto &bounds = vt480::TurnaroundTimes::bounds();
    const auto bucket = [&](double bound) {
        return m.turnarounds.buckets[size_t(std::find(bounds.begin(), bounds.end(), bound) -
                                            bounds.begin())];
    };
    QCOMPARE(bucket(0.02), std::uint64_t(3)); // 12, 15 and 20 ms
    QCOMPARE(bucket(0.05), std::uint64_t(1)); // 40 ms
    QVERIFY(m.lastAnswered);
    QVERIFY(m.lastFailure);
    QCOMPARE(m.lastFailure->cause, QStringLiteral("exception 02"));
    QCOMPARE(m.exchanges.count, std::uint64_t(5));
    QCOMPARE(m.timeouts, qint64(1));
    QCOMPARE(s.exchangeSeq, std::uint64_t(6)); // the other line's meter's is the line's too
}

void TestLineState::problem_data()
{
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("lastFailure");
    QTest::newRow("answers") << "a a ok" << "" << "";
    QTest::newRow("a failed pass: its last failure's cause")
        << "a ok r fail" << "CRC error" << "no answer from id 1 at 9600 baud";
    QTest::newRow("a failed exchange in a good pass") << "r a ok" << "" << "CRC error";
    QTest::newRow("an exception") << "e fail" << "exception 02"
                                  << "no answer from id 1 at 9600 baud";
    QTest::newRow("marked offline") << "n fail n fail silent n fail" << "silent"
                                    << "no answer from id 1 at 9600 baud";
    QTest::newRow("back after silence") << "n fail silent a ok back" << "" << "no answer from id 1 at 9600 baud";
    QTest::newRow("port down, not silent") << "a ok lost fail" << "port down" << "no answer from id 1 at 9600 baud";
    QTest::newRow("port back with the next exchange") << "a ok lost a ok" << "" << "";
    QTest::newRow("a failed pass with no failed exchange: the pass's cause")
        << "r fail a a fail" << "no answer from id 1 at 9600 baud" << "no answer from id 1 at 9600 baud";
}

void TestLineState::problem()
{
    QFETCH(QString, events);
    QFETCH(QString, problem);
    QFETCH(QString, lastFailure);
    LineState line(port, {1});
    feed(line, events);
    const vt480::LineSnapshot s = line.snapshot();
    const MeterState &m = meter(s, 1);
    QCOMPARE(m.problem, problem);
    QCOMPARE(m.lastFailure ? m.lastFailure->cause : QString(), lastFailure);
}

void TestLineState::portStatusWithCause()
{
    LineState line(port, {1});
    QVERIFY(!line.snapshot().portStatus.up);
    QCOMPARE(line.snapshot().portStatus.cause, QString());
    feed(line, QStringLiteral("a"));
    const QDateTime lostAt = QDateTime::currentDateTimeUtc().addSecs(-3600);
    line.portLost({lostAt, port,
                   Failure::port(QStringLiteral("port /dev/ttyUSB0 failed during a request: "
                                                "Input/output error"),
                                 Failure::PortCause::Failed, EIO),
                   2000});
    vt480::PortStatus down = line.snapshot().portStatus;
    QVERIFY(!down.up);
    QCOMPARE(down.cause, QStringLiteral("Input/output error"));
    QCOMPARE(down.since, lostAt);
    // Without an error number, what failed.
    line.portLost({lostAt, port, Failure::port(QStringLiteral("no such device")), 2000});
    QCOMPARE(line.snapshot().portStatus.cause, QStringLiteral("no such device"));
    feed(line, QStringLiteral("a"));
    const vt480::PortStatus up = line.snapshot().portStatus;
    QVERIFY(up.up);
    QCOMPARE(up.cause, QString());
    QVERIFY(up.since > lostAt);
}

void TestLineState::ringKeepsTheLast200()
{
    LineState line(port, {1, 2});
    for (int i = 1; i <= 250; ++i) {
        Exchange x = exchange(1 + i % 2, i % 10 == 0 ? ExchangeOutcome::CrcError
                                                      : ExchangeOutcome::Answered);
        x.address = i;
        x.gateway = i == 249;
        if (x.outcome == ExchangeOutcome::Answered)
            x.sent = QByteArray::fromHex("0104"); // bytes of an answered one are not kept
        line.exchanged(x);
    }
    const std::vector<vt480::ExchangeRecord> all = line.exchangesSince();
    QCOMPARE(all.size(), size_t(200));
    QCOMPARE(all.front().seq, std::uint64_t(51));
    QCOMPARE(all.front().address, 51);
    QCOMPARE(all.back().seq, std::uint64_t(250));
    QCOMPARE(line.snapshot().exchangeSeq, std::uint64_t(250));
    const std::vector<vt480::ExchangeRecord> newer = line.exchangesSince(245);
    QCOMPARE(newer.size(), size_t(5));
    QCOMPARE(newer.front().seq, std::uint64_t(246));
    QCOMPARE(newer.front().unitId, 1);
    QCOMPARE(newer.front().function, 4);
    QCOMPARE(newer.front().count, 2);
    QVERIFY(newer.front().sent.isEmpty());
    QVERIFY(newer[3].gateway);
    const vt480::ExchangeRecord &failed = newer.back(); // seq 250: a CRC error
    QCOMPARE(failed.outcome, ExchangeOutcome::CrcError);
    QCOMPARE(failed.sent.toHex(), QByteArray("010400340002300d"));
    QCOMPARE(failed.received.toHex(), QByteArray("0104"));
    QCOMPARE(failed.turnaroundUs, qint64(20000));
    QVERIFY(line.exchangesSince(250).empty());
    QVERIFY(line.exchangesSince(9999).empty());
}

void TestLineState::findingsAfterEachPass()
{
    LineState line(port, {1, 2});
    line.setDiagnosis(200, false);
    std::vector<QString> heard;
    int noCounters = 0;
    line.setFindingsListener([&](const std::vector<vt480::Finding> &now, const vt480::PortErrors *e) {
        QStringList rules;
        for (const auto &f : now)
            rules << f.rule;
        heard.push_back(rules.join(QLatin1Char(' ')));
        noCounters += e && !e->kept ? 1 : 0;
    });
    const auto pass = [&](ExchangeOutcome second) {
        line.exchanged(exchange(1, ExchangeOutcome::Answered));
        line.exchanged(exchange(2, second));
        line.passEnded({});
    };
    for (int i = 0; i < 4; ++i)
        pass(ExchangeOutcome::NoAnswer);
    const vt480::LineSnapshot s = line.snapshot();
    QCOMPARE(s.findings.size(), size_t(1));
    QCOMPARE(s.findings.front().rule, QStringLiteral("meter-silent"));
    QCOMPARE(s.findings.front().ids, QVector<int>{2});
    const QDateTime since = s.findings.front().since;
    QVERIFY(since.isValid());
    QCOMPARE(heard, (std::vector<QString>{"", "", "meter-silent", "meter-silent"}));
    QCOMPARE(noCounters, 4);
    // The finding keeps its first time while it holds, and clears when its cause does: the
    // meter answers, and the ring comes round.
    pass(ExchangeOutcome::NoAnswer);
    QCOMPARE(line.snapshot().findings.front().since, since);
    pass(ExchangeOutcome::Answered);
    QVERIFY(line.snapshot().findings.empty());
    // A lost port draws them again, with no counters read.
    line.portLost({});
    QCOMPARE(heard.back(), QString());
    QCOMPARE(noCounters, 6);
    // The counters read at the end of a pass are the snapshot's.
    line.passEnded({true, 3, 1, 0, 0});
    QVERIFY(line.snapshot().portErrors.kept);
    QCOMPARE(line.snapshot().portErrors.framing, std::uint64_t(3));
}

void TestLineState::silentMeterStaysFoundPastTheRing()
{
    // A meter marked offline is tried only now and then: the ring comes round without it, and
    // its finding must hold all the same.
    LineState line(port, {1, 2});
    line.setDiagnosis(200, false);
    for (int i = 0; i < 3; ++i)
        line.exchanged(exchange(2, ExchangeOutcome::NoAnswer));
    for (size_t i = 0; i < LineState::ringSize + 50; ++i)
        line.exchanged(exchange(1, ExchangeOutcome::Answered));
    line.passEnded({});
    const vt480::LineSnapshot s = line.snapshot();
    QCOMPARE(s.findings.size(), size_t(1));
    QCOMPARE(s.findings.front().rule, QStringLiteral("meter-silent"));
    QCOMPARE(s.findings.front().ids, QVector<int>{2});
}

void TestLineState::lineFaultAfterAHealthyRing_data()
{
    QTest::addColumn<int>("outcome"); // an ExchangeOutcome
    QTest::addColumn<QString>("rule");
    QTest::newRow("no byte") << int(ExchangeOutcome::NoAnswer) << QStringLiteral("line-silent");
    QTest::newRow("echo") << int(ExchangeOutcome::Echo) << QStringLiteral("echo");
}

// A line that answered for long, then fails on every meter: they rest after three failed
// passes, and the ring still holds mostly their answers from before; the fault is named all
// the same, and clears once they answer again.
void TestLineState::lineFaultAfterAHealthyRing()
{
    QFETCH(int, outcome);
    QFETCH(QString, rule);
    LineState line(port, {1, 2, 3, 4});
    line.setDiagnosis(200, false);
    const auto pass = [&line](ExchangeOutcome o, int reads) {
        for (int id = 1; id <= 4; ++id) {
            for (int i = 0; i < reads; ++i)
                line.exchanged(exchange(id, o));
        }
        line.passEnded({});
    };
    for (int i = 0; i < 10; ++i)
        pass(ExchangeOutcome::Answered, 10);
    for (int i = 0; i < 3; ++i)
        pass(ExchangeOutcome(outcome), 1);
    const vt480::LineSnapshot s = line.snapshot();
    QCOMPARE(s.findings.size(), size_t(1));
    QCOMPARE(s.findings.front().rule, rule);
    pass(ExchangeOutcome::Answered, 10);
    if (rule == QLatin1String("line-silent"))
        QVERIFY(line.snapshot().findings.empty());
}

// With a hold time (serve's minute), a finding of a share holds past its passes: a line whose
// noise sits at the threshold has it said once.
void TestLineState::noiseHeldForItsTime()
{
    LineState line(port, {1, 2});
    line.setDiagnosis(200, false);
    line.setFindingHold(60 * 60 * 1000); // far longer than the test
    for (int pass = 1; pass <= 30; ++pass) {
        for (int i = 0; i < 10; ++i) {
            const bool crc = pass == 1 && i < 3;
            line.exchanged(exchange(1, crc ? ExchangeOutcome::CrcError : ExchangeOutcome::Answered));
            line.exchanged(exchange(2, crc ? ExchangeOutcome::CrcError : ExchangeOutcome::Answered));
        }
        line.passEnded({});
        const auto findings = line.snapshot().findings;
        QCOMPARE(findings.size(), size_t(1));
        QCOMPARE(findings.front().rule, QStringLiteral("noise"));
    }
}

void TestLineState::noiseHeldThroughALuckyWindow()
{
    // Passes of 10 exchanges with each of two meters; the first has 3 CRC errors on each. The
    // ring (200) holds them for 10 passes; once they are out of it, the finding stays 4 passes
    // more and clears at the 5th without them.
    LineState line(port, {1, 2});
    line.setDiagnosis(200, false);
    int clearedAt = 0;
    for (int pass = 1; pass <= 20 && clearedAt == 0; ++pass) {
        for (int i = 0; i < 10; ++i) {
            const bool crc = pass == 1 && i < 3;
            line.exchanged(exchange(1, crc ? ExchangeOutcome::CrcError : ExchangeOutcome::Answered));
            line.exchanged(exchange(2, crc ? ExchangeOutcome::CrcError : ExchangeOutcome::Answered));
        }
        line.passEnded({});
        const auto findings = line.snapshot().findings;
        if (pass == 1) {
            QCOMPARE(findings.size(), size_t(1));
            QCOMPARE(findings.front().rule, QStringLiteral("noise"));
        }
        if (findings.empty())
            clearedAt = pass;
    }
    QCOMPARE(clearedAt, 15);
}

void TestLineState::baudHintWhileSilentSinceTheChange()
{
    const auto rules = [](const LineState &line) {
        QStringList r;
        for (const auto &f : line.snapshot().findings)
            r << f.rule;
        return r.join(QLatin1Char(' '));
    };
    const auto silentPass = [](LineState &line) {
        line.exchanged(exchange(1, ExchangeOutcome::NoAnswer));
        line.exchanged(exchange(2, ExchangeOutcome::NoAnswer));
        line.passEnded({});
    };
    // Moved by a reload, and silent from then on: the baud is named beside the silence.
    LineState moved(port, {1, 2});
    moved.setDiagnosis(200, true);
    for (int i = 0; i < 2; ++i)
        silentPass(moved);
    QCOMPARE(rules(moved), QStringLiteral("line-silent baud"));
    // A line that answered at its new settings and then falls silent is no baud's doing.
    LineState answered(port, {1, 2});
    answered.setDiagnosis(200, true);
    answered.exchanged(exchange(1, ExchangeOutcome::Answered));
    answered.passEnded({});
    LineState fresh(port, {1, 2});
    fresh.setDiagnosis(200, false);
    for (int i = 0; i < 3; ++i) {
        silentPass(answered);
        silentPass(fresh);
    }
    // Id 1 answered at the new settings before both fell silent: the line's silence, and no
    // baud.
    QCOMPARE(rules(answered), QStringLiteral("line-silent"));
    QCOMPARE(rules(fresh), QStringLiteral("line-silent"));
}

void TestLineState::portCountersOfAPseudoTerminal()
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    QVERIFY(slave >= 0);
    vt480::PortCounters counters;
    QVERIFY(!counters.read(slave).kept); // a pseudo-terminal keeps none
    QVERIFY(!counters.read(slave).kept);
    QVERIFY(!vt480::PortCounters().read(-1).kept); // a network line has no descriptor
    ::close(slave);
    ::close(master);
}

QTEST_GUILESS_MAIN(TestLineState)
#include "tst_linestate.moc"
