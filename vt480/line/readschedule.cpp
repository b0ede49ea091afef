// SPDX-License-Identifier: MIT
#include "readschedule.h"

namespace vt480 {

namespace {

bool due(qint64 lastMs, qint64 nowMs, int intervalMs)
{
    return intervalMs <= 0 || nowMs - lastMs >= intervalMs;
}

} // namespace

ReadSchedule::ReadSchedule(ReadIntervals line) : m_line(line)
{
    m_clock.start();
}

void ReadSchedule::setIntervals(int id, ReadIntervals intervals)
{
    m_own[id] = intervals;
}

const ReadIntervals &ReadSchedule::intervals(int id) const
{
    const auto it = m_own.find(id);
    return it == m_own.end() ? m_line : it->second;
}

ReadPlan ReadSchedule::plan(int id) const
{
    ReadPlan p;
    const auto it = m_meters.find(id);
    if (it == m_meters.end())
        return p;
    const Meter &m = it->second;
    const ReadIntervals &every = intervals(id);
    const qint64 now = m_clock.elapsed();
    p.serial = m.serialDue || due(m.serialAtMs, now, every.serialMs);
    for (size_t i = 0; i < quantities.size(); ++i)
        p.readings[i] = !quantities[i].counter || due(m.readAtMs[i], now, every.energyMs);
    return p;
}

const Record *ReadSchedule::previous(int id) const
{
    const auto it = m_meters.find(id);
    return it == m_meters.end() ? nullptr : &it->second.last;
}

void ReadSchedule::took(const Record &record, const ReadPlan &plan)
{
    const qint64 now = m_clock.elapsed();
    const bool whole = m_meters.find(record.unitId) == m_meters.end();
    Meter &m = m_meters[record.unitId];
    m.last = record;
    if (whole || plan.serial) {
        m.serialAtMs = now;
        m.serialDue = false;
    }
    for (size_t i = 0; i < quantities.size(); ++i) {
        if (whole || plan.readings[i])
            m.readAtMs[i] = now;
    }
}

void ReadSchedule::failed(int id)
{
    m_meters.erase(id);
}

void ReadSchedule::reopened()
{
    for (auto &entry : m_meters)
        entry.second.serialDue = true;
}

} // namespace vt480
