// SPDX-License-Identifier: MIT
// bench_readclasses: how much more often the power readings come when the energies and the
// serial number are read less often. Eight meters polled by vt480's poller on one simulated
// line paced at 9600 baud, first with every reading each pass (as watch reads), then with
// serve's read classes (energies every 60 s, the serial number every 10 minutes). Run by hand;
// prints each figure beside its goal. Exit status 0 unless a goal was missed or polling failed.
//
//   power readings   fresh active-power values per second, over all eight meters
//                    goal: with read classes at least 25 % more than with every reading
//
// usage: bench_readclasses [--seconds S] [--interval MS]
//   --seconds S     how long each way is polled (30)
//   --interval MS   the pause between passes (0: back to back, the line's own time)

#include "benchsim.h"
#include "benchstats.h"
#include "poller.h"
#include "stopflag.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

constexpr double goalGain = 0.25;

constexpr size_t activeIndex()
{
    size_t i = 0;
    while (std::string_view(vt480::quantities[i].key) != "active_w")
        ++i;
    return i;
}

// Fresh power readings per second over `seconds` on the line, with these read intervals.
bool powerRate(const QString &device, const QVector<int> &ids, vt480::ReadIntervals reads,
               int seconds, int intervalMs, double &perSecond)
{
    vt480::PollSettings settings;
    settings.port = device;
    settings.baud = 9600;
    settings.ids = ids;
    settings.intervalMs = intervalMs;
    settings.reads = reads;

    std::atomic<int> fresh{0};
    vt480::PollEvents events;
    events.record = [&](const vt480::Record &r) {
        if (r.readAt[activeIndex()] == r.time)
            ++fresh;
    };
    vt480::StopFlag stop;
    vt480::Failure failure;
    QElapsedTimer clock;
    clock.start();
    std::thread poller([&] { failure = vt480::poll(settings, events, stop); });
    stop.waitFor(seconds * 1000); // this flag is never requested: a plain wait
    stop.request();
    poller.join();
    if (failure) {
        std::fprintf(stderr, "polling failed: %s\n", qPrintable(failure.what));
        return false;
    }
    perSecond = fresh * 1000.0 / double(clock.elapsed());
    return fresh > 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int seconds = 30;
    int intervalMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--interval"))
            intervalMs = std::atoi(argv[i + 1]);
    }
    if (seconds < 5 || intervalMs < 0) {
        std::fprintf(stderr, "usage: bench_readclasses [--seconds S>=5] [--interval MS>=0]\n");
        return 2;
    }
    const QVector<int> ids{1, 2, 3, 4, 5, 6, 7, 8};
    const auto meter = startMeter(quietMeter(ids, 9600, true));
    if (!meter)
        return 1;

    std::printf("bench_readclasses: 8 meters on a paced 9600 baud line, %d s each way, %d ms "
                "between passes\n",
                seconds, intervalMs);
    double every = 0;
    double classes = 0;
    if (!powerRate(meter->devicePath(), ids, {0, 0}, seconds, intervalMs, every) ||
        !powerRate(meter->devicePath(), ids, vt480::ReadIntervals{}, seconds, intervalMs, classes))
        return 1;
    std::printf("  every reading each pass          %6.2f power readings/s\n", every);
    std::printf("  read classes (energies 60 s, serial 600 s) %6.2f power readings/s\n", classes);
    const double gain = classes / every - 1;
    std::printf("power readings with read classes: %+.1f %% (goal: at least +%.0f %%) %s\n",
                gain * 100, goalGain * 100, verdict(gain >= goalGain));
    return missedGoals() == 0 ? 0 : 1;
}
