// SPDX-License-Identifier: MIT
// bench_linestate: what the line doctor's part of serve costs per exchange, against what serve
// spends on an exchange as a whole.
//   1. in this process: a line of 4 meters fed exchange after exchange as the polling feeds it
//      (11 reads a meter a pass, 1 % of them failed with their bytes), with the findings drawn
//      after each pass over the ring of 200: CPU per exchange;
//   2. vt480 serve polling 4 simulated meters (unpaced, no pause between passes) for SECONDS:
//      its CPU per exchange, from its process time and its count of exchanges.
// The doctor's share is (1) against (2) less (1), serve without it: goal at most 5 %.
// usage: bench_linestate [SECONDS of step 2, default 20]. Exit status 1 when the goal is
// missed, 2 when the bench cannot run.
#include "httpget.h"
#include "linestate.h"
#include "procstats.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include <cstdio>
#include <ctime>

namespace {

constexpr int meters = 4;
constexpr int readsPerPass = 11;

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Step 1: microseconds of CPU per exchange.
double doctorUsPerExchange(int passes)
{
    vt480::LineState line(QStringLiteral("/dev/ttyUSB0"), {1, 2, 3, 4});
    line.setDiagnosis(200, false);
    vt480::Exchange answered;
    answered.function = 4;
    answered.count = 2;
    answered.seconds = 0.02;
    answered.turnaroundUs = 12000;
    vt480::Exchange failed = answered;
    failed.outcome = ExchangeOutcome::CrcError;
    failed.sent = QByteArray::fromHex("010400340002300d");
    failed.received = QByteArray::fromHex("010404434a0000ffff");
    const double start = threadCpuSeconds();
    int n = 0;
    for (int pass = 0; pass < passes; ++pass) {
        for (int id = 1; id <= meters; ++id) {
            for (int read = 0; read < readsPerPass; ++read) {
                vt480::Exchange &x = (++n % 100 == 0) ? failed : answered;
                x.unitId = id;
                x.address = read * 2;
                line.exchanged(x);
            }
        }
        line.passEnded({});
    }
    return (threadCpuSeconds() - start) * 1e6 / n;
}

double exchangesCounted(const QByteArray &metrics)
{
    double total = 0;
    static const QRegularExpression sample(
        QStringLiteral("^vt480_exchange_duration_seconds_count\\{[^}]*\\} ([0-9.e+]+)$"),
        QRegularExpression::MultilineOption);
    for (auto it = sample.globalMatch(QString::fromUtf8(metrics)); it.hasNext();)
        total += it.next().captured(1).toDouble();
    return total;
}

// Step 2: microseconds of serve's CPU per exchange; -1 when it cannot run.
double serveUsPerExchange(int seconds)
{
    QProcess sim;
    sim.start(QStringLiteral(VT480SIM_PATH), {"--unit", "1,2,3,4", "--static"});
    if (!sim.waitForReadyRead(10000))
        return -1;
    const QString device = QString::fromUtf8(sim.readLine()).trimmed();
    QProcess serve;
    serve.start(QStringLiteral(VT480_PATH), {"serve", "--port", device, "--id", "1,2,3,4",
                                              "--interval", "0", "--listen", "127.0.0.1:0"});
    serve.setReadChannel(QProcess::StandardError);
    QString url;
    while (url.isEmpty() && serve.waitForReadyRead(10000)) {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("serving (http://\\S+/metrics)"))
                .match(QString::fromUtf8(serve.readAllStandardError()));
        if (m.hasMatch())
            url = m.captured(1);
    }
    double result = -1;
    if (!url.isEmpty()) {
        const double exchanges0 = exchangesCounted(httpGet(QUrl(url)));
        const double cpu0 = procstats::cpuSeconds(serve.processId());
        QProcess::execute(QStringLiteral("sleep"), {QString::number(seconds)});
        const double cpu1 = procstats::cpuSeconds(serve.processId());
        const double exchanges1 = exchangesCounted(httpGet(QUrl(url)));
        if (exchanges1 > exchanges0)
            result = (cpu1 - cpu0) * 1e6 / (exchanges1 - exchanges0);
        std::printf("serve: %.0f exchanges in %d s\n", exchanges1 - exchanges0, seconds);
    }
    serve.terminate();
    serve.waitForFinished(10000);
    sim.terminate();
    sim.waitForFinished(10000);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(5, QString::fromLocal8Bit(argv[1]).toInt()) : 20;
    const double doctor = doctorUsPerExchange(20000);
    std::printf("line state and findings: %.2f us CPU per exchange\n", doctor);
    const double serve = serveUsPerExchange(seconds);
    if (serve <= 0) {
        std::printf("serve could not be measured\n");
        return 2;
    }
    const double share = 100 * doctor / std::max(1e-9, serve - doctor);
    std::printf("serve: %.1f us CPU per exchange\n", serve);
    const bool met = share <= 5;
    std::printf("the doctor's share of serve's CPU per exchange: %.2f %% (goal: at most 5 %%) %s\n",
                share, met ? "met" : "MISSED");
    return met ? 0 : 1;
}
