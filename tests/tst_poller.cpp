// SPDX-License-Identifier: MIT
// vt480's polling in process, against the simulated meter: what it reports of meters that fall
// silent and come back, of the back-off that keeps a silent meter from slowing the others, and
// of a port that is lost, each as typed data and in the words the command line prints.
#include "linemessages.h"
#include "linestate.h"
#include "meter.h"
#include "poller.h"
#include "registermap.h"
#include "rtuconnection.h"
#include "stopflag.h"

#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include <mutex>
#include <thread>

using vt480::Failure;

namespace {

// Everything the polling reported, safe to read while it runs.
struct Reported
{
    mutable std::mutex mutex;
    QMap<int, int> records, failedPasses, exchanges, retries; // by unit id
    // Exchanges that failed in a way worth a retry (no answer, a CRC error, an invalid
    // reply), and passes in which a retry was needed and that still read the meter.
    QMap<int, int> failedExchanges, savedPasses;
    QVector<vt480::Record> recordsSeen;
    QVector<vt480::MeterSilent> silent;
    QVector<vt480::MeterBack> back;
    QVector<vt480::PortLost> portLost;
    QVector<vt480::PortBack> portBack;

    vt480::PollEvents events()
    {
        vt480::PollEvents e;
        e.record = [this](const vt480::Record &r) {
            add(records, r.unitId);
            append(recordsSeen, r);
            if (m_retried.remove(r.unitId))
                add(savedPasses, r.unitId);
        };
        e.passFailed = [this](const QDateTime &, int id, const Failure &) {
            add(failedPasses, id);
            m_retried.remove(id);
        };
        e.exchange = [this](const vt480::Exchange &x) {
            add(exchanges, x.unitId);
            if (!x.portFailed && exchangeoutcome::leavesLineDirty(x.outcome))
                add(failedExchanges, x.unitId);
        };
        e.retry = [this](const vt480::Exchange &x) {
            add(retries, x.unitId);
            m_retried.insert(x.unitId);
        };
        e.meterSilent = [this](const vt480::MeterSilent &x) { append(silent, x); };
        e.meterBack = [this](const vt480::MeterBack &x) { append(back, x); };
        e.portLost = [this](const vt480::PortLost &x) { append(portLost, x); };
        e.portBack = [this](const vt480::PortBack &x) { append(portBack, x); };
        return e;
    }
    int count(const QMap<int, int> &map, int id) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return map.value(id);
    }
    template <class Event>
    QVector<Event> events(const QVector<Event> &l) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return l;
    }
    // The events as the command line words them.
    template <class Event>
    QStringList list(const QVector<Event> &l) const
    {
        QStringList texts;
        for (const Event &e : events(l))
            texts << vt480::cli::eventText(e);
        return texts;
    }

private:
    QSet<int> m_retried; // on the polling thread: the ids retried in the pass under way
    void add(QMap<int, int> &map, int id)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++map[id];
    }
    template <class Event>
    void append(QVector<Event> &l, const Event &event)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        l << event;
    }
};

// poll() on a thread of its own until stopped (or its passes are done).
class Polling
{
public:
    // `more`: further consumers of the events, such as a line state.
    Polling(const vt480::PollSettings &settings, Reported &reported, vt480::PollEvents more = {})
        : m_events(vt480::combine({reported.events(), std::move(more)})),
          m_thread([this, settings] { m_result = vt480::poll(settings, m_events, m_stop); })
    {
    }
    ~Polling() { stop(); }
    void stop()
    {
        m_stop.request();
        if (m_thread.joinable())
            m_thread.join();
    }
    // Waits for the polling to end by itself (a number of passes, a port that fails at the
    // start).
    Failure result()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_result;
    }

private:
    vt480::StopFlag m_stop;
    vt480::PollEvents m_events;
    Failure m_result;
    std::thread m_thread;
};

vt480::PollSettings settingsFor(const SimMeter &sim, QVector<int> ids)
{
    vt480::PollSettings s;
    s.port = sim.devicePath();
    s.ids = std::move(ids);
    s.intervalMs = 0;
    return s;
}

constexpr int waitMs = 30000;

// A meter's serial number before and after it is swapped.
constexpr qint32 before = 48000001;
constexpr qint32 after = 48000002;

// Meters 1 and 2 on one line, meter 2 silent.
std::unique_ptr<SimMeter> meterTwoSilent()
{
    auto sim = startMeter(quietMeter({1, 2}));
    if (sim) {
        SimMeter::Faults silent;
        silent.silent = true;
        sim->setFaults(silent, 2);
    }
    return sim;
}

} // namespace

class TestPoller : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void silentMeterIsOneLineEachWay();
    void silentMeterIsTriedLessOften();
    void lineStateOfThePolling();
    void lostPortFailsEveryMeter();
    void silentMeterIsTriedWhenThePortIsBack();
    void portMissingAtStart_data();
    void portMissingAtStart();
    void shortReplyIsNoReply();
    void offlineOnlyAfterFailedPasses_data();
    void offlineOnlyAfterFailedPasses();
    void retriesOfAFailingMeter_data();
    void retriesOfAFailingMeter();
    void meterOfItsOwn_data();
    void meterOfItsOwn();
    void noisyLine_data();
    void noisyLine();
    void changedSerialTakesTwoPasses_data();
    void changedSerialTakesTwoPasses();
    void readClasses_data();
    void readClasses();
};

void TestPoller::silentMeterIsOneLineEachWay()
{
    const auto sim = meterTwoSilent();
    QVERIFY(sim);

    Reported reported;
    vt480::PollSettings settings = settingsFor(*sim, {1, 2});
    settings.silentRetryMs = 0; // tried every pass
    Polling polling(settings, reported);
    QTRY_VERIFY_WITH_TIMEOUT(reported.count(reported.failedPasses, 2) >= 4, waitMs);
    sim->setFaults({}, 2);
    QTRY_VERIFY_WITH_TIMEOUT(reported.count(reported.records, 2) >= 2, waitMs);
    polling.stop();
    QVERIFY(!polling.result());

    QCOMPARE(reported.list(reported.silent),
             QStringList{"id 2: no answer from id 2 at 9600 baud"});
    const QStringList back = reported.list(reported.back);
    QCOMPARE(back.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^id 2 answers again after \\d+ s silent$"))
                 .match(back.first())
                 .hasMatch(),
             qPrintable(back.first()));
    // The same as data: which meter, since when, how long, and why.
    const vt480::MeterSilent silent = reported.events(reported.silent).first();
    const vt480::MeterBack answered = reported.events(reported.back).first();
    QCOMPARE(silent.unitId, 2);
    QCOMPARE(int(silent.cause.kind), int(Failure::Kind::Meter));
    QCOMPARE(answered.unitId, 2);
    QCOMPARE(answered.silentSince, silent.time);
    QVERIFY(answered.silentMs > 0);
    QVERIFY(answered.time >= silent.time);
    QVERIFY(reported.count(reported.records, 1) >= 6);
}

void TestPoller::silentMeterIsTriedLessOften()
{
    const auto sim = meterTwoSilent();
    QVERIFY(sim);

    Reported reported;
    vt480::PollSettings settings = settingsFor(*sim, {1, 2});
    settings.passes = 12;
    settings.retries = 0;
    settings.offlineAfter = 3;
    settings.silentRetryMs = 600000; // not within this test
    Polling polling(settings, reported);
    QVERIFY(!polling.result());
    // Three passes tried it (one request each: the serial number gets no answer); the other
    // nine left it out.
    QCOMPARE(reported.count(reported.exchanges, 2), 3);
    QCOMPARE(reported.count(reported.failedPasses, 2), 3);
    QCOMPARE(reported.count(reported.records, 1), 12);
    QCOMPARE(reported.list(reported.silent).size(), 1);
}

// The line state as the polling feeds it: every exchange in the ring with what it asked, the
// failures with their bytes, the counters read and the findings drawn after each pass.
void TestPoller::lineStateOfThePolling()
{
    const auto sim = meterTwoSilent();
    QVERIFY(sim);
    Reported reported;
    vt480::PollSettings settings = settingsFor(*sim, {1, 2});
    settings.passes = 4;
    settings.retries = 0;
    vt480::LineState state(settings.port, settings.ids);
    state.setDiagnosis(200, false);
    int passesEnded = 0;
    bool countersKept = true;
    state.setFindingsListener([&](const std::vector<vt480::Finding> &, const vt480::PortErrors *e) {
        ++passesEnded;
        countersKept = e && e->kept;
    });
    Polling polling(settings, reported, state.events());
    QVERIFY(!polling.result());
    QCOMPARE(passesEnded, 4);
    QVERIFY(!countersKept); // a pseudo-terminal keeps none
    const vt480::LineSnapshot s = state.snapshot();
    QCOMPARE(s.findings.size(), size_t(1));
    QCOMPARE(s.findings.front().rule, QStringLiteral("meter-silent"));
    QCOMPARE(s.findings.front().ids, QVector<int>{2});
    const std::vector<vt480::ExchangeRecord> ring = state.exchangesSince();
    QCOMPARE(ring.size(), size_t(reported.count(reported.exchanges, 1) +
                                 reported.count(reported.exchanges, 2)));
    QCOMPARE(ring.back().seq, s.exchangeSeq);
    int silentOnes = 0;
    for (const vt480::ExchangeRecord &r : ring) {
        QCOMPARE(r.function, 4);
        QVERIFY(r.count >= 1);
        if (r.unitId == 1) {
            QCOMPARE(r.outcome, ExchangeOutcome::Answered);
            QVERIFY(r.sent.isEmpty());
            QVERIFY(r.turnaroundUs >= 0);
            continue;
        }
        ++silentOnes;
        QCOMPARE(r.outcome, ExchangeOutcome::NoAnswer);
        // The request as it went out: id 2, function 04, its address and count, the CRC.
        QCOMPARE(r.sent.size(), 8);
        QCOMPARE(r.sent.left(2).toHex(), QByteArray("0204"));
        QCOMPARE(int((quint8(r.sent[2]) << 8) | quint8(r.sent[3])), r.address);
        QVERIFY(r.received.isEmpty());
    }
    QCOMPARE(silentOnes, 3); // marked offline after three, then resting
    const vt480::MeterState &one = s.meters[0];
    QVERIFY(one.lastAnswered);
    QVERIFY(one.turnarounds.count > 0);
    QCOMPARE(s.meters[1].problem, QStringLiteral("silent"));
}

void TestPoller::lostPortFailsEveryMeter()
{
    SimMeter::Options o = quietMeter();
    o.moreUnitIds = {2, 7};
    const auto sim = startMeter(o);
    QVERIFY(sim);

    // The port under a name of its own, as a dongle has: a pseudo-terminal's number can be
    // taken by another one as soon as it is closed.
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyDongle"));
    QVERIFY(QFile::link(sim->devicePath(), link));
    Reported reported;
    vt480::PollSettings settings = settingsFor(*sim, {1, 2, 7});
    settings.port = link;
    settings.retryMs = 100;
    Polling polling(settings, reported);
    QTRY_VERIFY_WITH_TIMEOUT(reported.count(reported.records, 7) >= 2, waitMs);
    QVERIFY(QFile::remove(link)); // the name first, as the device's own name goes with it
    sim->closeLine();
    // Every pass the port prevents is a failed pass of every meter.
    QTRY_VERIFY_WITH_TIMEOUT(reported.count(reported.failedPasses, 1) >= 3 &&
                                 reported.count(reported.failedPasses, 2) >= 3 &&
                                 reported.count(reported.failedPasses, 7) >= 3,
                             waitMs);
    polling.stop();
    QVERIFY(!polling.result());
    const QStringList lost = reported.list(reported.portLost);
    QCOMPARE(lost.size(), 1);
    QVERIFY2(lost.first().startsWith(QStringLiteral("port %1 failed").arg(link)),
             qPrintable(lost.first()));
    const vt480::PortLost event = reported.events(reported.portLost).first();
    QCOMPARE(event.port, link);
    QCOMPARE(int(event.cause.cause), int(Failure::PortCause::Failed));
    QCOMPARE(event.retryMs, 100);
    // The port speaks for the meters: none of them is reported silent.
    QVERIFY(reported.list(reported.silent).isEmpty());
}

void TestPoller::silentMeterIsTriedWhenThePortIsBack()
{
    // A dongle plugged in again is a new line: a meter left out for its silence is tried at
    // once, not after its back-off.
    const auto sim = meterTwoSilent();
    QVERIFY(sim);
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyDongle"));
    QVERIFY(QFile::link(sim->devicePath(), link));
    Reported reported;
    vt480::PollSettings settings = settingsFor(*sim, {1, 2});
    settings.port = link;
    settings.retryMs = 100;
    settings.silentRetryMs = 600000; // not within this test
    Polling polling(settings, reported);
    QTRY_COMPARE_WITH_TIMEOUT(reported.count(reported.failedPasses, 2), 3, waitMs);
    QVERIFY(QFile::remove(link)); // the name first, as the device's own name goes with it
    sim->closeLine();
    QTRY_COMPARE_WITH_TIMEOUT(reported.list(reported.portLost).size(), 1, waitMs);

    const auto back = startMeter(quietMeter({1, 2}));
    QVERIFY(back);
    QVERIFY(QFile::link(back->devicePath(), link));
    QTRY_VERIFY_WITH_TIMEOUT(reported.count(reported.records, 2) >= 1, waitMs);
    polling.stop();
    QCOMPARE(reported.list(reported.back).size(), 1);
}

void TestPoller::portMissingAtStart_data()
{
    QTest::addColumn<bool>("wait");
    QTest::newRow("fails") << false;
    QTest::newRow("waits") << true;
}

void TestPoller::portMissingAtStart()
{
    QFETCH(bool, wait);
    QTemporaryDir dir;
    vt480::PollSettings settings;
    settings.port = dir.filePath(QStringLiteral("ttyDongle"));
    settings.waitForPort = wait;
    settings.retryMs = 100;
    Reported reported;
    if (!wait) {
        Polling polling(settings, reported);
        const Failure f = polling.result();
        QCOMPARE(int(f.kind), int(Failure::Kind::Port));
        QCOMPARE(f.what, QStringLiteral("cannot open port %1 (missing)").arg(settings.port));
        return;
    }
    Polling polling(settings, reported);
    QTRY_COMPARE_WITH_TIMEOUT(reported.list(reported.portLost),
                              QStringList{QStringLiteral("cannot open port %1 (missing); trying "
                                                         "again every 0 s")
                                              .arg(settings.port)},
                              waitMs);
    const auto sim = startMeter();
    QVERIFY(sim);
    QVERIFY(QFile::link(sim->devicePath(), settings.port));
    QTRY_VERIFY_WITH_TIMEOUT(reported.count(reported.records, 1) >= 1, waitMs);
    const vt480::PortLost lost = reported.events(reported.portLost).first();
    QCOMPARE(int(lost.cause.cause), int(Failure::PortCause::Missing));
    QCOMPARE(lost.cause.osError, ENOENT);
    const vt480::PortBack back = reported.events(reported.portBack).first();
    QCOMPARE(back.downSince, lost.time);
    // The line says how long the port was down, as a meter's says how long it was silent.
    const QStringList backLines = reported.list(reported.portBack);
    QCOMPARE(backLines.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^port %1 is back after \\d+ s down$")
                                    .arg(QRegularExpression::escape(settings.port)))
                 .match(backLines.first())
                 .hasMatch(),
             qPrintable(backLines.first()));
    QCOMPARE(back.downMs, lost.time.msecsTo(back.time));
    polling.stop();
    QVERIFY(!polling.result());
}

void TestPoller::shortReplyIsNoReply()
{
    // A well-formed reply one word short fails the read, and is counted as what it is.
    const auto sim = startMeter(quietMeter());
    QVERIFY(sim);
    SimMeter::Faults faults;
    faults.shortAddress = regmap::volts.address;
    sim->setFaults(faults);
    RtuConnection link(sim->devicePath(), 9600);
    QVERIFY(link.open());
    QVector<vt480::Exchange> seen;
    QVector<quint16> words;
    const Failure f = vt480::readRegister(link, 1, regmap::volts, words,
                                          [&](const vt480::Exchange &x) { seen << x; });
    QCOMPARE(int(f.kind), int(Failure::Kind::Meter));
    QVERIFY(words.isEmpty());
    QCOMPARE(seen.size(), 1);
    QCOMPARE(int(seen.first().outcome), int(vt480::Exchange::Outcome::WrongShape));
}

void TestPoller::offlineOnlyAfterFailedPasses_data()
{
    QTest::addColumn<int>("offlineAfter");
    QTest::addColumn<QString>("upAfterEachPass"); // meter 2's, 1 for up, as the outputs see it
    QTest::newRow("at the first") << 1 << "10";
    QTest::newRow("after two") << 2 << "110";
    QTest::newRow("after three (the default)") << 3 << "1110";
    QTest::newRow("after five") << 5 << "111110";
}

// Meter 2 answers one pass, then falls silent: it stays up through offlineAfter - 1 failed
// passes, is marked offline at the next, and only then rests.
void TestPoller::offlineOnlyAfterFailedPasses()
{
    QFETCH(int, offlineAfter);
    QFETCH(QString, upAfterEachPass);
    const auto sim = startMeter(quietMeter({1, 2}));
    QVERIFY(sim);
    SimMeter::Faults f;
    f.silentAfter = 11; // one whole pass, then no more
    sim->setFaults(f, 2);

    vt480::PollSettings settings = settingsFor(*sim, {1, 2});
    settings.offlineAfter = offlineAfter;
    settings.retries = 0;
    settings.silentRetryMs = 600000; // not within this test
    settings.passes = offlineAfter + 4;
    vt480::LineState line(settings.port, settings.ids);
    QString ups; // written on the polling thread, read once it has ended
    line.setMeterListener([&ups](const vt480::MeterState &m) {
        if (m.unitId == 2)
            ups += m.up ? QLatin1Char('1') : QLatin1Char('0');
    });
    Reported reported;
    Polling polling(settings, reported, line.events());
    QVERIFY(!polling.result());

    QCOMPARE(ups, upAfterEachPass);
    QCOMPARE(reported.count(reported.records, 2), 1);
    QCOMPARE(reported.count(reported.failedPasses, 2), offlineAfter);
    // One request in each failed pass (the serial number gets no answer), none while it rests.
    QCOMPARE(reported.count(reported.exchanges, 2), 11 + offlineAfter);
    QCOMPARE(reported.count(reported.records, 1), offlineAfter + 4);
    QCOMPARE(reported.list(reported.silent), QStringList{"id 2: no answer from id 2 at 9600 baud"});
    const vt480::MeterState two = line.snapshot().meters.at(1);
    QVERIFY(!two.up);
    QCOMPARE(two.failedPasses, qint64(offlineAfter));
    QCOMPARE(two.passes, qint64(offlineAfter + 1));
}

void TestPoller::retriesOfAFailingMeter_data()
{
    QTest::addColumn<bool>("silent");        // else every reply of meter 2 has a wrong CRC
    QTest::addColumn<int>("silentRetryMs");
    QTest::addColumn<int>("exchanges");      // with meter 2, in 6 passes
    QTest::addColumn<int>("retries");
    // The first pass retries the time-out; from then on its last pass failed: one each.
    QTest::newRow("silent, tried every pass") << true << 0 << 2 + 5 << 1;
    // Marked offline after the third pass, it rests for the other three.
    QTest::newRow("silent, resting once offline") << true << 600000 << 2 + 1 + 1 << 1;
    // A garbled reply is the line's, not the meter's silence: still retried in every pass.
    QTest::newRow("wrong CRC, tried every pass") << false << 0 << 6 * 2 << 6;
}

// A meter whose last pass failed gets no retry of a time-out, so that a silent meter costs
// one time-out a pass at most; a CRC error is still tried again.
void TestPoller::retriesOfAFailingMeter()
{
    QFETCH(bool, silent);
    QFETCH(int, silentRetryMs);
    QFETCH(int, exchanges);
    QFETCH(int, retries);
    const auto sim = startMeter(quietMeter({1, 2}));
    QVERIFY(sim);
    SimMeter::Faults f;
    f.silent = silent;
    f.corruptCrc = !silent;
    sim->setFaults(f, 2);

    vt480::PollSettings settings = settingsFor(*sim, {1, 2});
    settings.passes = 6;
    settings.retries = 1;
    settings.offlineAfter = 3;
    settings.silentRetryMs = silentRetryMs;
    Reported reported;
    Polling polling(settings, reported);
    QVERIFY(!polling.result());

    QCOMPARE(reported.count(reported.exchanges, 2), exchanges);
    QCOMPARE(reported.count(reported.retries, 2), retries);
    QCOMPARE(reported.count(reported.records, 1), 6);
    QCOMPARE(reported.count(reported.retries, 1), 0);
}

void TestPoller::meterOfItsOwn_data()
{
    QTest::addColumn<int>("fault");   // of meter 2: 0 replies 300 ms late, 1 wrong CRC, 2 silent
    QTest::addColumn<bool>("own");    // meter 2 has the settings below, the line the defaults
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("retries");
    QTest::addColumn<int>("offlineAfter");
    QTest::addColumn<int>("records");   // of meter 2, in 3 passes; -1: not in every pass
    QTest::addColumn<int>("exchanges"); // with meter 2; -1: not counted
    // (A reply that comes after its time-out can be taken for the next request's: that pass
    // may then go through, with values that are not what they say.)
    QTest::newRow("late, the line's time-out") << 0 << false << 0 << 1 << 3 << -1 << -1;
    QTest::newRow("late, a time-out of its own") << 0 << true << 600 << 1 << 3 << 3 << 3 * 11;
    QTest::newRow("wrong CRC, retries of its own") << 1 << true << 0 << 3 << 3 << 0 << 3 * 4;
    // Offline at its first failed pass (a retry in it), then resting.
    QTest::newRow("silent, offline mark of its own") << 2 << true << 0 << 1 << 1 << 0 << 2;
    QTest::newRow("silent, the line's offline mark") << 2 << false << 0 << 1 << 3 << 0 << 2 + 1 + 1;
}

// A meter's own time-out, retries and offline mark (the site file's meters:) are its alone:
// meter 1 keeps the line's, and answers every pass.
void TestPoller::meterOfItsOwn()
{
    QFETCH(int, fault);
    QFETCH(bool, own);
    QFETCH(int, timeoutMs);
    QFETCH(int, retries);
    QFETCH(int, offlineAfter);
    QFETCH(int, records);
    QFETCH(int, exchanges);
    const auto sim = startMeter(quietMeter({1, 2}));
    QVERIFY(sim);
    SimMeter::Faults f;
    f.lateMs = fault == 0 ? 300 : 0;
    f.corruptCrc = fault == 1;
    f.silent = fault == 2;
    sim->setFaults(f, 2);

    vt480::PollSettings settings = settingsFor(*sim, {1, 2});
    settings.passes = 3;
    settings.silentRetryMs = 600000; // not within this test
    if (own)
        settings.meters[2] = {{timeoutMs, 0}, retries, offlineAfter, settings.reads};
    Reported reported;
    Polling polling(settings, reported);
    QVERIFY(!polling.result());

    if (records >= 0)
        QCOMPARE(reported.count(reported.records, 2), records);
    else
        QVERIFY(reported.count(reported.records, 2) < 3);
    if (exchanges >= 0)
        QCOMPARE(reported.count(reported.exchanges, 2), exchanges);
    if (fault == 0) // a late reply may spoil the next exchange, meter 1's too
        return;
    QCOMPARE(reported.count(reported.records, 1), 3);
    // Three failed passes reach either offline mark.
    QCOMPARE(reported.list(reported.silent).size(), 1);
}

void TestPoller::noisyLine_data()
{
    QTest::addColumn<int>("retries");
    QTest::newRow("one retry (the default)") << 1;
    QTest::newRow("no retry") << 0;
}

// Meter 1 on a line where one reply byte in 200 is garbled. A retry saves the pass, and the
// meter is never marked offline; without retries each failed exchange fails its pass, as it
// always did. Either way every value read is the meter's.
void TestPoller::noisyLine()
{
    QFETCH(int, retries);
    const auto sim = startMeter(quietMeter({1}));
    QVERIFY(sim);
    vt480::Record meant;
    {
        RtuConnection link(sim->devicePath(), 9600);
        QVERIFY(link.open());
        QVERIFY(!vt480::readRecord(link, 1, meant));
    }
    SimMeter::Faults noise;
    noise.noiseShare = 1.0 / 200;
    noise.noiseSeed = 20270103;
    sim->setFaults(noise);

    vt480::PollSettings settings = settingsFor(*sim, {1});
    settings.retries = retries;
    settings.silentRetryMs = 0; // without retries it may be marked offline: tried every pass
    vt480::LineState line(settings.port, settings.ids);
    Reported reported;
    Polling polling(settings, reported, line.events());
    if (retries > 0)
        QTRY_VERIFY_WITH_TIMEOUT(reported.count(reported.savedPasses, 1) >= 10, 120000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(reported.count(reported.failedPasses, 1) >= 10, 120000);
    polling.stop();
    QVERIFY(!polling.result());

    const int failedExchanges = reported.count(reported.failedExchanges, 1);
    const int retried = reported.count(reported.retries, 1);
    const int failedPasses = reported.count(reported.failedPasses, 1);
    QVERIFY(failedExchanges > 0);
    // Each failed exchange was tried again, or failed its pass.
    QCOMPARE(failedExchanges, retried + failedPasses);
    const vt480::MeterState state = line.snapshot().meters.at(0);
    QCOMPARE(state.retries, qint64(retried));
    QCOMPARE(state.failedPasses, qint64(failedPasses));
    if (retries == 0) {
        QCOMPARE(retried, 0);
    } else {
        QVERIFY(reported.list(reported.silent).isEmpty());
        QVERIFY(state.up);
    }
    for (const vt480::Record &r : reported.events(reported.recordsSeen)) {
        QCOMPARE(r.serial, meant.serial);
        QVERIFY(r.values == meant.values);
    }
}

void TestPoller::changedSerialTakesTwoPasses_data()
{
    QTest::addColumn<int>("serialIntervalMs");
    QTest::addColumn<int>("intervalMs");     // between passes
    QTest::addColumn<bool>("failAfterSwap"); // the pass after the swap fails (an exception)
    QTest::addColumn<QVector<qint32>>("newestAfterEachPass");
    QTest::newRow("serial read every pass")
        << 0 << 0 << false << QVector<qint32>{before, before, before, after, after};
    // Passes further apart than the serial number's interval: it is read in each.
    QTest::newRow("serial read at its interval")
        << 100 << 150 << false << QVector<qint32>{before, before, before, after, after};
    // Not read again for ten minutes, but after the failed pass that the swap brings.
    QTest::newRow("serial read after a failed pass")
        << 600000 << 0 << true << QVector<qint32>{before, before, before, before, after, after};
}

// The meter is swapped for another between two passes: the first pass that reads the new
// serial number fails, saying so, and leaves every output the old meter's; the second
// confirms it. The line state never holds a record with the new number before then.
void TestPoller::changedSerialTakesTwoPasses()
{
    QFETCH(int, serialIntervalMs);
    QFETCH(int, intervalMs);
    QFETCH(bool, failAfterSwap);
    QFETCH(QVector<qint32>, newestAfterEachPass);
    const auto sim = startMeter(quietMeter({1}));
    QVERIFY(sim);
    sim->setSerialNumber(before);

    vt480::PollSettings settings = settingsFor(*sim, {1});
    settings.passes = newestAfterEachPass.size();
    settings.reads.serialMs = serialIntervalMs;
    settings.intervalMs = intervalMs;
    vt480::LineState line(settings.port, settings.ids);
    QVector<qint32> newest; // the line state's after each pass, on the polling thread
    line.setMeterListener([&newest](const vt480::MeterState &m) {
        newest << (m.newest ? m.newest->serial : 0);
    });
    vt480::PollEvents swap;
    int records = 0;
    swap.record = [&](const vt480::Record &) {
        if (++records != 2)
            return;
        sim->setSerialNumber(after);
        if (failAfterSwap) {
            SimMeter::Faults f;
            f.exceptionAddress = regmap::volts.address;
            sim->setFaults(f);
        }
    };
    QStringList failures;
    swap.passFailed = [&](const QDateTime &, int, const Failure &f) {
        failures << f.what;
        sim->setFaults({});
    };
    Reported reported;
    Polling polling(settings, reported, vt480::combine({line.events(), swap}));
    QVERIFY(!polling.result());

    QVector<qint32> serials;
    for (const vt480::Record &r : reported.events(reported.recordsSeen))
        serials << r.serial;
    QCOMPARE(serials, (QVector<qint32>{before, before, after, after}));
    QCOMPARE(failures.size(), failAfterSwap ? 2 : 1);
    QCOMPARE(failures.last(), QStringLiteral("serial number of id 1 changed from 48000001 to "
                                             "48000002; waiting for a second pass to confirm"));
    QCOMPARE(newest, newestAfterEachPass);
}

void TestPoller::readClasses_data()
{
    QTest::addColumn<int>("energyIntervalMs");
    QTest::addColumn<int>("serialIntervalMs");
    QTest::addColumn<int>("exchanges"); // in 3 passes; the first reads all 11 registers
    QTest::addColumn<bool>("energiesOld"); // the third record's energies are the first's
    QTest::newRow("everything every pass") << 0 << 0 << 3 * 11 << false;
    QTest::newRow("energies rest") << 600000 << 0 << 11 + 2 * 8 << true;
    QTest::newRow("energies and serial rest") << 600000 << 600000 << 11 + 2 * 7 << true;
}

// What a pass leaves out it takes from the pass before, with that pass's time: the outputs
// show such a reading as it was, not as new.
void TestPoller::readClasses()
{
    QFETCH(int, energyIntervalMs);
    QFETCH(int, serialIntervalMs);
    QFETCH(int, exchanges);
    QFETCH(bool, energiesOld);
    const auto sim = startMeter(quietMeter({1}));
    QVERIFY(sim);
    vt480::PollSettings settings = settingsFor(*sim, {1});
    settings.passes = 3;
    settings.intervalMs = 5; // passes a few ms apart, so that their times differ
    settings.reads = {energyIntervalMs, serialIntervalMs};
    Reported reported;
    Polling polling(settings, reported);
    QVERIFY(!polling.result());

    QCOMPARE(reported.count(reported.exchanges, 1), exchanges);
    const QVector<vt480::Record> records = reported.events(reported.recordsSeen);
    QCOMPARE(records.size(), 3);
    const vt480::Record &first = records.first();
    const vt480::Record &third = records.last();
    QVERIFY(third.time > first.time);
    QCOMPARE(third.serial, first.serial);
    for (size_t i = 0; i < vt480::quantities.size(); ++i) {
        const bool old = energiesOld && vt480::quantities[i].counter;
        QCOMPARE(first.readAt[i], first.time);
        QCOMPARE(third.readAt[i], old ? first.time : third.time);
        QCOMPARE(third.values[i], first.values[i]); // the simulated meter's stay put
    }
}

QTEST_GUILESS_MAIN(TestPoller)
#include "tst_poller.moc"
