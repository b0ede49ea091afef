// SPDX-License-Identifier: MIT
#pragma once

#include "lineevents.h"

#include <QString>

// The line's events as the sentences people read on stderr.
namespace vt480::cli {

// "45 s", "3 min 5 s", "2 h 10 min": how long something lasted, for people.
QString durationText(qint64 ms);

// "id 2: no answer from id 2 at 9600 baud"
QString eventText(const MeterSilent &event);
// "id 2 answers again after 3 min 5 s silent"
QString eventText(const MeterBack &event);
// "cannot open port /dev/ttyUSB0 (missing); trying again every 2 s"
QString eventText(const PortLost &event);
// "port /dev/ttyUSB0 is back"
QString eventText(const PortBack &event);

// The polling's changes as message lines on stderr, each with its time: a meter silent and
// back, the port lost and back.
PollEvents messageLines(const QString &command);

} // namespace vt480::cli
