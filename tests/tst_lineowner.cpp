// SPDX-License-Identifier: MIT
// How a line is shared: the order in which the line owner gives its turns to the polling and
// the gateway's clients, and when a unit id that stopped answering rests.
#include "lineowner.h"
#include "polledwords.h"
#include "silentunits.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

using vt480::LineOwner;
using vt480::SilentUnits;
using Clock = SilentUnits::Clock;
using std::chrono::milliseconds;

namespace {

constexpr int waitMs = 30000;

// What got the line, in order; each user says so inside its turn.
class Log
{
public:
    void add(const QString &who)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_entries << who;
    }
    QStringList entries() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_entries;
};

// Waits until `n` turns are asked for and not begun.
bool waitingBecomes(const LineOwner &line, int n)
{
    QDeadlineTimer bound(waitMs);
    while (line.waiting() != n && !bound.hasExpired())
        std::this_thread::yield();
    return line.waiting() == n;
}

} // namespace

class TestLineOwner : public QObject
{
    Q_OBJECT

private slots:
    void restRule_data();
    void restRule();
    void oneTryWhenARestRunsOut();
    void pollingGoesBeforeWaitingClients();
    void clientsGetNoMoreThanThePollingDuringAPass();
    void clientWithoutAnswersGetsFewerTurns();
    void longUnansweredTurnCostsABoundedWait();
    void clientsUseThePassesSlack_data();
    void clientsUseThePassesSlack();
    void pollPeriod();
    void unitTiming();
    void polledWords_data();
    void polledWords();
};

void TestLineOwner::restRule_data()
{
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("failures"); // in a row, at the start
    QTest::addColumn<int>("atMs");
    QTest::addColumn<bool>("resting");
    QTest::newRow("two failures of three") << 3 << 2 << 0 << false;
    QTest::newRow("the third") << 3 << 3 << 0 << true;
    QTest::newRow("just before the retry") << 3 << 3 << 29999 << true;
    QTest::newRow("at the retry") << 3 << 3 << 30000 << false;
    QTest::newRow("never rests") << 0 << 10 << 0 << false;
    QTest::newRow("after one") << 1 << 1 << 10 << true;
}

void TestLineOwner::restRule()
{
    QFETCH(int, after);
    QFETCH(int, failures);
    QFETCH(int, atMs);
    QFETCH(bool, resting);
    SilentUnits units;
    units.setRule(after, 30000);
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < failures; ++i)
        units.failed(7, t0);
    QCOMPARE(units.resting(7, t0 + milliseconds(atMs)), resting);
    QCOMPARE(units.mayTry(7, t0 + milliseconds(atMs)), !resting);
    QVERIFY(!units.resting(8, t0)); // another id
}

void TestLineOwner::oneTryWhenARestRunsOut()
{
    SilentUnits units;
    units.setRule(1, 1000);
    const Clock::time_point t0 = Clock::now();
    units.failed(5, t0);
    QVERIFY(!units.mayTry(5, t0 + milliseconds(500)));
    // The rest has run out: one user gets the try, the others wait for its outcome.
    QVERIFY(units.mayTry(5, t0 + milliseconds(1000)));
    QVERIFY(!units.mayTry(5, t0 + milliseconds(1001)));
    QVERIFY(units.resting(5, t0 + milliseconds(1001)));
    units.failed(5, t0 + milliseconds(1200));
    QVERIFY(units.resting(5, t0 + milliseconds(2199)));
    units.answered(5);
    QVERIFY(!units.resting(5, t0 + milliseconds(2199)));
    // The port came back: nothing rests.
    units.failed(5, t0);
    units.retryAll();
    QVERIFY(units.mayTry(5, t0));
}

// A client holds the line; another client, then the polling, ask for it: the polling goes
// first, after the one exchange under way.
void TestLineOwner::pollingGoesBeforeWaitingClients()
{
    LineOwner line(QStringLiteral("/dev/null"), 9600);
    Log log;
    // Turns and passes cannot be moved: built in place.
    std::unique_ptr<LineOwner::Turn> held(new LineOwner::Turn(line.take(LineOwner::ClientId(1))));
    std::thread client([&] {
        const LineOwner::Turn turn = line.take(LineOwner::ClientId(2));
        log.add(QStringLiteral("client 2"));
    });
    QVERIFY(waitingBecomes(line, 1));
    std::thread polling([&] {
        const LineOwner::Turn turn = line.take();
        log.add(QStringLiteral("polling"));
    });
    QVERIFY(waitingBecomes(line, 2));
    held.reset();
    client.join();
    polling.join();
    QCOMPARE(log.entries(), (QStringList{"polling", "client 2"}));
}

// During a pass, a client that had a long turn keeps the others waiting until the polling has
// had as much of the line, or the pass ends.
void TestLineOwner::clientsGetNoMoreThanThePollingDuringAPass()
{
    LineOwner line(QStringLiteral("/dev/null"), 9600);
    Log log;
    std::unique_ptr<LineOwner::Pass> pass(new LineOwner::Pass(line.pass()));
    // Turns and passes cannot be moved: built in place.
    std::unique_ptr<LineOwner::Turn> held(new LineOwner::Turn(line.take(LineOwner::ClientId(1))));
    std::thread client([&] {
        const LineOwner::Turn turn = line.take(LineOwner::ClientId(2));
        log.add(QStringLiteral("client 2"));
    });
    QVERIFY(waitingBecomes(line, 1));
    // Client 1's exchange: far longer than the polling's below.
    std::this_thread::sleep_for(milliseconds(300));
    held.reset();
    for (int i = 0; i < 3; ++i) {
        const LineOwner::Turn turn = line.take();
        log.add(QStringLiteral("polling"));
    }
    log.add(QStringLiteral("pass ends"));
    pass.reset();
    client.join();
    QCOMPARE(log.entries(), (QStringList{"polling", "polling", "polling", "pass ends", "client 2"}));
}

void TestLineOwner::clientsUseThePassesSlack_data()
{
    QTest::addColumn<int>("slackMs");
    QTest::addColumn<QStringList>("order");
    const QStringList pollingFirst{"polling", "pass ends", "client 2"};
    QTest::newRow("no slack: the polling first") << 0 << pollingFirst;
    QTest::newRow("slack: the client first") << 10000 << QStringList{"client 2", "polling", "pass ends"};
    QTest::newRow("slack used up") << 100 << pollingFirst;
}

// A pass with a pause after it lets a waiting client go before the polling, until the
// clients have had as much of the pass as the pause; the polling's pause is then shorter by
// that much.
void TestLineOwner::clientsUseThePassesSlack()
{
    QFETCH(int, slackMs);
    QFETCH(QStringList, order);
    LineOwner line(QStringLiteral("/dev/null"), 9600);
    Log log;
    std::unique_ptr<LineOwner::Pass> pass(new LineOwner::Pass(line.pass(milliseconds(slackMs))));
    std::unique_ptr<LineOwner::Turn> held(new LineOwner::Turn(line.take(LineOwner::ClientId(1))));
    std::thread client([&] {
        const LineOwner::Turn turn = line.take(LineOwner::ClientId(2));
        log.add(QStringLiteral("client 2"));
    });
    QVERIFY(waitingBecomes(line, 1));
    std::thread polling([&] {
        const LineOwner::Turn turn = line.take();
        log.add(QStringLiteral("polling"));
    });
    QVERIFY(waitingBecomes(line, 2));
    // Client 1's exchange, charged to the pass: more than the short slack.
    std::this_thread::sleep_for(milliseconds(300));
    held.reset();
    polling.join();
    QVERIFY(pass->clientsTime() >= milliseconds(300));
    log.add(QStringLiteral("pass ends"));
    pass.reset();
    client.join();
    QCOMPARE(log.entries(), order);
}

// A unit of its own time-out has it for the exchange of a turn with it, whoever takes the
// turn; the next exchange, in that turn or the next, is the line's again.
void TestLineOwner::unitTiming()
{
    LineOwner owner(QStringLiteral("/dev/ttyX"), 9600, {300, 0});
    owner.setUnitTiming(7, {800, 0});
    // An unanswered read costs the time-out and the request's 8.3 ms on the wire.
    const auto timeoutMs = [](const LineOwner::Turn &t) {
        return int(t.link().unansweredReadUs() / 1000) / 10 * 10;
    };
    {
        LineOwner::Turn turn = owner.take();
        QCOMPARE(timeoutMs(turn), 300);
        turn.forUnit(7);
        QCOMPARE(timeoutMs(turn), 800);
        turn.forUnit(2);
        QCOMPARE(timeoutMs(turn), 300);
        turn.forUnit(7);
    }
    {
        const LineOwner::Turn turn = owner.take(LineOwner::ClientId(1));
        QCOMPARE(timeoutMs(turn), 300);
    }
}

void TestLineOwner::pollPeriod()
{
    LineOwner line(QStringLiteral("/dev/null"), 9600);
    QCOMPARE(line.pollPeriod(), Clock::duration::zero());
    const Clock::time_point first = Clock::now();
    line.pass();
    QCOMPARE(line.pollPeriod(), Clock::duration::zero());
    std::this_thread::sleep_for(milliseconds(50));
    line.pass();
    QVERIFY(line.pollPeriod() >= milliseconds(50));
    QVERIFY(line.pollPeriod() <= Clock::now() - first);
}

void TestLineOwner::polledWords_data()
{
    QTest::addColumn<int>("unitId");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("ageMs");   // of the reads, at the look-up
    QTest::addColumn<QString>("words"); // none: empty
    // Unit 1's polled reads: 0x0000 two words (10, 11), 0x0006 two words (12, 13).
    QTest::newRow("one read") << 1 << 0x0000 << 2 << 0 << "10 11";
    QTest::newRow("its second word") << 1 << 0x0001 << 1 << 0 << "11";
    QTest::newRow("past its end") << 1 << 0x0001 << 2 << 0 << "";
    QTest::newRow("two reads, words between") << 1 << 0x0000 << 8 << 0 << "";
    QTest::newRow("before every read") << 1 << 0x0000 << 0 << 0 << "";
    QTest::newRow("no read there") << 1 << 0x0003 << 1 << 0 << "";
    QTest::newRow("the second read") << 1 << 0x0006 << 2 << 0 << "12 13";
    QTest::newRow("another meter") << 2 << 0x0000 << 2 << 0 << "";
    QTest::newRow("just within the bound") << 1 << 0x0000 << 2 << 999 << "10 11";
    QTest::newRow("at the bound") << 1 << 0x0000 << 2 << 1000 << "";
}

void TestLineOwner::polledWords()
{
    QFETCH(int, unitId);
    QFETCH(int, address);
    QFETCH(int, count);
    QFETCH(int, ageMs);
    QFETCH(QString, words);
    vt480::PolledWords polled;
    const Clock::time_point at = Clock::now();
    polled.store(1, 0x0000, {10, 11}, at);
    polled.store(1, 0x0006, {12, 13}, at);
    polled.store(2, 0x0010, {20, 21}, at);
    const auto found = polled.find(unitId, quint16(address), count, milliseconds(1000),
                                   at + milliseconds(ageMs));
    QStringList got;
    for (const quint16 w : found.value_or(QVector<quint16>{}))
        got << QString::number(w);
    QCOMPARE(got.join(QLatin1Char(' ')), words);
    QCOMPARE(found.has_value(), !words.isEmpty());
    // A write to the meter: none of its words again until the polling reads them.
    polled.forget(1);
    QVERIFY(!polled.find(1, 0x0000, 2, milliseconds(1000), at));
    QVERIFY(polled.find(2, 0x0010, 2, milliseconds(1000), at));
}

// Three clients that ask without a pause and whose turns take as long, so that two wait
// whenever a turn ends: the one whose requests get no answer is charged twice, and gets
// clearly fewer turns.
void TestLineOwner::clientWithoutAnswersGetsFewerTurns()
{
    LineOwner line(QStringLiteral("/dev/null"), 9600);
    std::atomic<int> turns{0};
    int counts[3] = {0, 0, 0}; // the last one's requests get no answer
    auto run = [&](int client) {
        while (turns < 300) {
            LineOwner::Turn turn = line.take(LineOwner::ClientId(client));
            std::this_thread::sleep_for(milliseconds(2)); // its exchange
            if (client == 2)
                turn.unanswered();
            ++counts[client];
            ++turns;
        }
    };
    std::thread clients[3] = {std::thread(run, 0), std::thread(run, 1), std::thread(run, 2)};
    for (std::thread &t : clients)
        t.join();
    // Charged alike, they would take turns about equally; charged twice, it gets about half.
    const QString counted = QStringLiteral("turns: %1 and %2 answered, %3 without answers")
                                .arg(counts[0])
                                .arg(counts[1])
                                .arg(counts[2]);
    QVERIFY2(counts[2] * 3 < counts[0] * 2 && counts[2] * 3 < counts[1] * 2, qPrintable(counted));
}

// A client whose one exchange waited 1.5 s for no answer (charged 3 s) is not left to wait
// until two others asking without a pause (so that one waits whenever a turn ends) have had
// 3 s of the line each: its lead is held to half a second, which 2 ms turns make up in at most
// 250 each.
void TestLineOwner::longUnansweredTurnCostsABoundedWait()
{
    LineOwner line(QStringLiteral("/dev/null"), 9600);
    constexpr LineOwner::ClientId late = 1;
    for (LineOwner::ClientId busy : {2, 3}) {
        // Known to the line before: the late one's charge leads theirs from here on.
        const LineOwner::Turn first = line.take(busy);
    }
    {
        LineOwner::Turn turn = line.take(late);
        std::this_thread::sleep_for(milliseconds(1500)); // its exchange, to the time-out
        turn.unanswered();
    }
    std::atomic<bool> lateServed{false};
    std::atomic<int> busyTurns{0};
    auto run = [&](LineOwner::ClientId busy) {
        while (!lateServed) {
            const LineOwner::Turn turn = line.take(busy);
            std::this_thread::sleep_for(milliseconds(2)); // its exchange
            ++busyTurns;
        }
    };
    std::thread others[2] = {std::thread(run, 2), std::thread(run, 3)};
    QTRY_VERIFY_WITH_TIMEOUT(busyTurns > 0, waitMs);
    int before = 0;
    {
        const LineOwner::Turn turn = line.take(late);
        before = busyTurns;
        lateServed = true;
    }
    for (std::thread &t : others)
        t.join();
    QVERIFY2(before <= 2 * 260, qPrintable(QStringLiteral("after %1 turns of the others").arg(before)));
}

QTEST_GUILESS_MAIN(TestLineOwner)
#include "tst_lineowner.moc"
