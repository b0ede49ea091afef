// SPDX-License-Identifier: MIT
// bench_readcost: what one read of two registers costs the master, ours (RtuConnection, as
// vt480 serve and the link use it) beside plain libmodbus (modbus_read_input_registers), on the
// same paced, strict simulated line at 9600 baud. Run by hand; prints each figure beside its
// goal, exit status 1 when a goal is missed or reads fail.
//
//   CPU per read       user + system time of the reading thread, per read
//   wake-ups per read  the thread's voluntary context switches (getrusage ru_nvcsw) per read:
//                      each time it slept on the port or a timer and woke again
//
// The meter runs as a vt480sim process of its own, so that its work is not counted. The two
// masters take turns in rounds on the one line, so that a change of load on the machine falls
// on both. A strict meter ignores a request sent within 3.5 characters of its reply: the plain
// libmodbus loop keeps that silence with a sleep before each request, as any master must.
//
// usage: bench_readcost [--reads N]   reads per master (600), in rounds of 100

#include "benchstats.h"
#include "rtuconnection.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <modbus.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr int baud = 9600;
constexpr int unitId = 1;
constexpr int address = 0xFF00; // the serial number: two registers
constexpr int registers = 2;
constexpr int roundReads = 100;
constexpr double cpuGoal = 1.2;    // times plain libmodbus's CPU per read
constexpr double wakeGoal = 3.0;   // wake-ups per read
// 3.5 characters of 10 bits at 9600 baud, rounded up.
constexpr std::chrono::microseconds silence(3646);

struct Cost
{
    double cpuUs = 0;
    long wakes = 0;
    int reads = 0;
    int failed = 0;
    std::vector<double> perRead; // wake-ups of each read
};

struct Usage
{
    double cpuUs;
    long wakes;
};

Usage threadUsage()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return {double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
                double(u.ru_utime.tv_usec + u.ru_stime.tv_usec),
            u.ru_nvcsw};
}

// Runs `read` `n` times, adding its cost to `cost`; `read` says whether it got the reply.
template <class Read>
void measure(Cost &cost, int n, Read read)
{
    const Usage before = threadUsage();
    for (int i = 0; i < n; ++i) {
        const long was = threadUsage().wakes;
        if (!read())
            ++cost.failed;
        cost.perRead.push_back(double(threadUsage().wakes - was));
    }
    const Usage after = threadUsage();
    cost.cpuUs += after.cpuUs - before.cpuUs;
    cost.wakes += after.wakes - before.wakes;
    cost.reads += n;
}

bool oursRound(const QString &device, Cost &cost)
{
    RtuConnection link(device, baud);
    if (!link.open())
        return false;
    measure(cost, roundReads, [&] {
        return !link.readInputRegisters(address, registers, unitId).failed();
    });
    return true;
}

bool plainRound(const QString &device, Cost &cost)
{
    modbus_t *ctx = modbus_new_rtu(device.toLocal8Bit().constData(), baud, 'N', 8, 1);
    if (!ctx)
        return false;
    modbus_set_slave(ctx, unitId);
    modbus_set_response_timeout(ctx, 0, 200000);
    modbus_set_byte_timeout(ctx, 0, 100000);
    if (modbus_connect(ctx) == -1) {
        modbus_free(ctx);
        return false;
    }
    // The line is fresh to this master: the meter's last reply may have just ended.
    std::this_thread::sleep_for(silence);
    measure(cost, roundReads, [&] {
        uint16_t words[registers];
        const bool ok = modbus_read_input_registers(ctx, address, registers, words) == registers;
        std::this_thread::sleep_for(silence);
        return ok;
    });
    modbus_close(ctx);
    modbus_free(ctx);
    return true;
}

// The meter as a process of its own; ends when its standard input closes.
class ExternalSim
{
public:
    bool start()
    {
        m_process.setProgram(QStringLiteral(VT480SIM_PATH));
        m_process.setArguments({QStringLiteral("--paced"), QStringLiteral("--strict"),
                                QStringLiteral("--static"), QStringLiteral("--baud"),
                                QString::number(baud), QStringLiteral("--exit-on-eof")});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(5000))
                return false;
        }
        m_device = QString::fromLocal8Bit(m_process.readLine().trimmed());
        return !m_device.isEmpty();
    }
    ~ExternalSim()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    QString device() const { return m_device; }

private:
    QProcess m_process;
    QString m_device;
};

void print(const char *name, const Cost &c)
{
    // The counter reads between the reads cost a little CPU of their own, alike on both sides.
    const Stats w = stats(c.perRead);
    std::printf("%-16s %4d reads (%d failed)  CPU %6.1f us/read  wake-ups per read: mean %.3f "
                "median %.0f max %.0f\n",
                name, c.reads, c.failed, c.cpuUs / c.reads, double(c.wakes) / c.reads, w.median,
                w.max);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure as it comes, also into a file
    int reads = 600;
    const QStringList args = app.arguments();
    if (const int at = int(args.indexOf(QStringLiteral("--reads"))); at > 0 && at + 1 < args.size())
        reads = std::max(roundReads, args.at(at + 1).toInt());

    ExternalSim sim;
    if (!sim.start()) {
        std::fprintf(stderr, "bench_readcost: vt480sim did not start\n");
        return 1;
    }
    Cost ours;
    Cost plain;
    for (int done = 0; done < reads; done += roundReads) {
        if (!oursRound(sim.device(), ours) || !plainRound(sim.device(), plain)) {
            std::fprintf(stderr, "bench_readcost: cannot open %s\n", qPrintable(sim.device()));
            return 1;
        }
    }
    std::printf("one read of %d registers, paced strict line at %d baud, side by side\n",
                registers, baud);
    print("plain libmodbus", plain);
    print("RtuConnection", ours);
    const double ratio = (ours.cpuUs / ours.reads) / (plain.cpuUs / plain.reads);
    // A read's own wake-ups: the silence, the first byte, the rest. A simulator that falls
    // behind its wire times on a busy machine adds one to a read now and then (the mean shows
    // how often); the goal is on the read as it goes, the median.
    const double wakes = stats(ours.perRead).median;
    std::printf("CPU per read       %5.2f x libmodbus   goal <= %.1f x   %s\n", ratio, cpuGoal,
                verdict(ratio <= cpuGoal));
    std::printf("wake-ups per read  %5.0f (median)      goal <= %.0f     %s\n", wakes, wakeGoal,
                verdict(wakes <= wakeGoal));
    std::printf("reads answered     %d of %d              goal all   %s\n",
                ours.reads + plain.reads - ours.failed - plain.failed, ours.reads + plain.reads,
                verdict(ours.failed == 0 && plain.failed == 0));
    return goalsStatus();
}
