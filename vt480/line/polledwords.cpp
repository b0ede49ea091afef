// SPDX-License-Identifier: MIT
#include "polledwords.h"

namespace vt480 {

void PolledWords::store(int unitId, quint16 address, const QVector<quint16> &words,
                        Clock::time_point at)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_reads[{unitId, address}] = Read{words, at};
}

void PolledWords::forget(int unitId)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_reads.erase(m_reads.lower_bound({unitId, 0}), m_reads.upper_bound({unitId, 0xFFFF}));
}

std::optional<QVector<quint16>> PolledWords::find(int unitId, quint16 address, int count,
                                                  Clock::duration maxAge,
                                                  Clock::time_point now) const
{
    if (count < 1 || maxAge <= Clock::duration::zero())
        return std::nullopt;
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The read that starts at `address` or the nearest before it: reads of one meter do not
    // overlap, so no other can hold the run's first word.
    auto it = m_reads.upper_bound({unitId, address});
    if (it == m_reads.begin())
        return std::nullopt;
    --it;
    const auto &[key, read] = *it;
    const int offset = int(address) - int(key.second);
    if (key.first != unitId || offset + count > read.words.size() || now - read.at >= maxAge)
        return std::nullopt;
    return read.words.mid(offset, count);
}

} // namespace vt480
