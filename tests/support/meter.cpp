// SPDX-License-Identifier: MIT
#include "meter.h"

SimMeter::Options quietMeter(const QVector<int> &unitIds, int baud, bool paced)
{
    SimMeter::Options o;
    o.unitId = unitIds.value(0, o.unitId);
    o.moreUnitIds = unitIds.mid(1);
    o.baud = baud;
    o.paced = paced;
    o.live = false;
    return o;
}

std::unique_ptr<SimMeter> startMeter(const SimMeter::Options &options)
{
    auto sim = std::make_unique<SimMeter>(options);
    if (!sim->start()) {
        qWarning("simulated meter: %s", qPrintable(sim->errorString()));
        return nullptr;
    }
    return sim;
}
