// SPDX-License-Identifier: MIT
#pragma once

#include "record.h"

#include <QElapsedTimer>

#include <map>

namespace vt480 {

// How often each kind of reading is read. The instant readings (power, current, voltage,
// frequency, power factor) are what a charger or a battery steers by, so they are read every
// pass; the energies only grow by a little between two passes.
// The defaults are serve's; read and watch read everything each pass (PollSettings).
struct ReadIntervals
{
    int energyMs = 60000; // 0: every pass
    // The serial number is also read whenever the line opens and after a failed pass of the
    // meter: a meter swapped for another is found by then, as the swap breaks a pass.
    int serialMs = 600000; // 0: every pass
};

// Which registers each meter's next pass reads, from when each was last read, and the meter's
// last good record, from which a pass takes what it leaves out. A meter that has no record
// yet, or whose last pass failed, is read whole: what it held before may be another meter's.
// On the polling thread only.
class ReadSchedule
{
public:
    explicit ReadSchedule(ReadIntervals line = {});

    // A meter of its own intervals (the site file's per-meter keys).
    void setIntervals(int id, ReadIntervals intervals);

    ReadPlan plan(int id) const;
    // The meter's last good record, or null: the pass reads everything.
    const Record *previous(int id) const;

    // A good pass of `id` that read what `plan` named.
    void took(const Record &record, const ReadPlan &plan);
    void failed(int id);
    // The line opened again: every meter's serial number is read at its next pass.
    void reopened();

private:
    struct Meter
    {
        Record last;
        qint64 serialAtMs = 0;
        std::array<qint64, quantities.size()> readAtMs{};
        bool serialDue = true;
    };
    const ReadIntervals &intervals(int id) const;

    const ReadIntervals m_line;
    std::map<int, ReadIntervals> m_own;
    std::map<int, Meter> m_meters; // those with a good last pass
    QElapsedTimer m_clock;         // intervals on a clock the wall clock cannot upset
};

} // namespace vt480
