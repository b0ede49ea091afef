// SPDX-License-Identifier: MIT
#include "scan.h"

#include "registerdecoder.h"
#include "rtuconnection.h"
#include "stopflag.h"

#include <QElapsedTimer>

namespace vt480 {

QVector<int> scanBauds(const ScanSettings &settings)
{
    return isNetworkPort(settings.port) ? QVector<int>{0} : settings.bauds;
}

namespace {

qint64 unansweredReadUs(const ScanSettings &settings, int baud)
{
    return RtuConnection(settings.port, baud, settings.timing).unansweredReadUs();
}

} // namespace

qint64 scanBudgetUs(const ScanSettings &settings)
{
    qint64 us = 0;
    for (int baud : scanBauds(settings))
        us += unansweredReadUs(settings, baud) * settings.ids.size();
    return us;
}

Failure scan(const ScanSettings &settings, const std::function<void(const ScanHit &)> &found,
             const std::function<void(const ScanProgress &)> &progress, const StopFlag &stop)
{
    QElapsedTimer clock;
    clock.start();
    ScanProgress p;
    const QVector<int> bauds = scanBauds(settings);
    p.total = int(bauds.size() * settings.ids.size());
    qint64 budgetLeftUs = scanBudgetUs(settings);
    auto report = [&](int baud, int id) {
        p.baud = baud;
        p.unitId = id;
        p.finished = id == 0;
        p.elapsedMs = clock.elapsed();
        p.leftMs = p.finished ? 0 : budgetLeftUs / 1000;
        if (progress)
            progress(p);
    };

    bool any = false;
    for (int baud : bauds) {
        RtuConnection link(settings.port, baud, settings.timing, settings.wiring);
        if (Failure f = openLink(link, settings.trace))
            return f;
        for (int i = 0; i < settings.ids.size(); ++i) {
            const int id = settings.ids[i];
            if (stop.requested())
                return {Failure::Kind::Stopped, QStringLiteral("stopped")};
            report(baud, id);
            QVector<quint16> words;
            Failure f = readRegister(link, id, regmap::serialNumber, words);
            ++p.done;
            budgetLeftUs -= link.unansweredReadUs();
            if (f.kind == Failure::Kind::Port)
                return f;
            if (f)
                continue; // nobody there, or something that is not a meter's answer
            if (!any && !settings.all) {
                // Only this baud rate's remaining ids are left to try.
                const int left = int(settings.ids.size()) - i - 1;
                p.total = p.done + left;
                budgetLeftUs = link.unansweredReadUs() * left;
            }
            any = true;
            if (found)
                found({baud, id, RegisterDecoder(words).nextInt32()});
        }
        // Meters on one line share its baud rate: the others are not worth the time.
        if (any && !settings.all)
            break;
    }
    report(0, 0); // the end
    if (!any)
        return Failure::meter(QStringLiteral("no meter answered"));
    return {};
}

} // namespace vt480
