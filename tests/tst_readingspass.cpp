// SPDX-License-Identifier: MIT
#include "meter.h"
#include "qthread2.h"
#include "readingspass.h"
#include "simmeter.h"
#include "workerrunner.h"

#include <QTest>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>
#include <memory>

namespace {

struct Timed
{
    MeterResult result;
    qint64 atMs;
};

// The pause after a complete pass, before the next serial number.
constexpr qint64 pauseMs = 500;

const QStringList passNames{"Serial", "Volts", "Amps", "Freq", "kwh", "PF",
                            "kwh2",   "kwh3",  "Act",  "React", "Appar"};

// The readings pass, keeping what each pass asked the worker to do next.
class RecordingPass : public ReadingsPass
{
public:
    explicit RecordingPass(std::vector<Next> &nexts, std::mutex &mutex)
        : m_nexts(nexts), m_mutex(mutex)
    {
    }
    Next run(RtuConnection &connection, int unitId, const Emit &send,
             std::atomic<bool> &running) override
    {
        const Next next = ReadingsPass::run(connection, unitId, send, running);
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_nexts.push_back(next);
        return next;
    }

private:
    std::vector<Next> &m_nexts;
    std::mutex &m_mutex;
};

using Next = ToolSequence::Next;

} // namespace

// The meterview worker: passes of serial number and ten readings, against the simulated meter.
class TestReadingsPass : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void passOrderAndValues();
    void failedReadingAbandonsPassWithoutPause();
    void stopFlag_data();
    void stopFlag();
    void meterFallsSilentMidPass();
    void lineVanishesMidPass();

private:
    // Runs a meterview worker until it ends; onResult runs on the worker thread for each
    // result, before it is queued, and may clear the stop flag there.
    QVector<Timed> runWorker(const std::function<void(QThread2 &, const MeterResult &)> &onResult);
    // What the passes of the last run asked for next.
    std::vector<Next> nexts();
    std::unique_ptr<SimMeter> m_sim;
    std::mutex m_mutex;
    std::vector<Next> m_nexts;
};

void TestReadingsPass::init()
{
    SimMeter::Options o = quietMeter();
    o.unitId = 5;
    m_sim = startMeter(o);
    QVERIFY(m_sim);
}

void TestReadingsPass::cleanup()
{
    m_sim.reset();
}

QVector<Timed>
TestReadingsPass::runWorker(const std::function<void(QThread2 &, const MeterResult &)> &onResult)
{
    WorkerSetup setup;
    setup.port = m_sim->devicePath();
    setup.unit = QStringLiteral("5");
    setup.onWorkerThread = onResult;
    nexts(); // a new run, a new record
    const WorkerRun run = ::runWorker(std::make_unique<RecordingPass>(m_nexts, m_mutex),
                                      result::PortFailure::SilentMeterCode, setup);
    QVector<Timed> results;
    for (int k = 0; k < run.results.size(); ++k)
        results.append({run.results.at(k), run.atMs.at(k)});
    return results;
}

std::vector<Next> TestReadingsPass::nexts()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_nexts, {});
}

static QStringList names(const QVector<Timed> &results)
{
    QStringList out;
    for (const Timed &t : results)
        out << t.result.name;
    return out;
}

void TestReadingsPass::passOrderAndValues()
{
    m_sim->setFloat(0x0010, 230.1f);
    m_sim->setFloat(0x0152, -0.5f);
    int serials = 0;
    const auto results = runWorker([&](QThread2 &w, const MeterResult &r) {
        if (r.name == QLatin1String("Serial") && ++serials == 2)
            w.running = false; // stop after the second pass's serial number
    });
    QCOMPARE(names(results), passNames + QStringList{"Serial"});
    for (const Timed &t : results)
        QCOMPARE(t.result.i, 5); // every result carries the chosen unit id
    QCOMPARE(results.at(1).result.data, QStringLiteral("230.10000610351562"));
    QCOMPARE(results.at(5).result.data, QStringLiteral("-0.5"));
    QCOMPARE(results.at(0).result.data, QStringLiteral("48012345"));
    // Eleven requests a pass, and the second pass stopped after its serial number.
    QCOMPARE(m_sim->requestCount(), 12);
    // A complete pass is followed by the pause before the next serial number.
    QCOMPARE(nexts(), std::vector<Next>{Next::PauseThenAnotherPass});
    const qint64 gap = results.at(11).atMs - results.at(10).atMs;
    qInfo("gap after a complete pass: %lld ms", gap);
    QVERIFY(gap >= pauseMs - 20);
}

void TestReadingsPass::failedReadingAbandonsPassWithoutPause()
{
    SimMeter::Faults f;
    f.exceptionAddress = 0x0152; // the fifth reading, "PF"
    m_sim->setFaults(f);
    int serials = 0;
    const auto results = runWorker([&](QThread2 &w, const MeterResult &r) {
        if (r.name == QLatin1String("Serial") && ++serials == 2)
            w.running = false;
    });
    QCOMPARE(names(results),
             (QStringList{"Serial", "Volts", "Amps", "Freq", "kwh", "Serial"}));
    // No pause after an abandoned pass: the next serial number follows at once (bench_poll
    // measures how soon).
    QCOMPARE(nexts(), std::vector<Next>{Next::AnotherPass});
}

void TestReadingsPass::stopFlag_data()
{
    QTest::addColumn<QString>("clearAt");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("requests");
    // Cleared during the readings: the pass still completes, then the worker ends.
    QTest::newRow("during the readings") << "Volts" << passNames << 11;
    // Cleared in the pause (right after the last reading): no further request.
    QTest::newRow("during the pause") << "Appar" << passNames << 11;
    // Cleared while the serial number is read: no reading is made.
    QTest::newRow("during the serial read") << "Serial" << QStringList{"Serial"} << 1;
}

void TestReadingsPass::stopFlag()
{
    QFETCH(QString, clearAt);
    QFETCH(QStringList, expected);
    QFETCH(int, requests);
    const auto results = runWorker([&](QThread2 &w, const MeterResult &r) {
        if (r.name == clearAt)
            w.running = false;
    });
    QCOMPARE(names(results), expected);
    QCOMPARE(m_sim->requestCount(), requests);
}

void TestReadingsPass::meterFallsSilentMidPass()
{
    SimMeter::Faults f;
    f.silentAfter = 4; // serial number and three readings answered
    m_sim->setFaults(f);
    const auto results = runWorker({});
    QCOMPARE(names(results), (QStringList{"Serial", "Volts", "Amps", "Freq", "Error"}));
    QCOMPARE(results.last().result, (MeterResult{99, "Error", "1"}));
    // Two unanswered requests: the reading that went silent and the next serial number.
    qInfo("silent meter: last reading to failure %lld ms",
          results.last().atMs - results.at(3).atMs);
}

void TestReadingsPass::lineVanishesMidPass()
{
    SimMeter::Faults f;
    f.closeAfter = 4; // the dongle is pulled after three readings
    m_sim->setFaults(f);
    const auto results = runWorker({});
    QCOMPARE(names(results), (QStringList{"Serial", "Volts", "Amps", "Freq", "Error"}));
    QCOMPARE(results.last().result, (MeterResult{99, "Error", "0"}));
}

QTEST_GUILESS_MAIN(TestReadingsPass)
#include "tst_readingspass.moc"
