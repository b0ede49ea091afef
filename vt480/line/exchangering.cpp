// SPDX-License-Identifier: MIT
#include "exchangering.h"

#include <algorithm>

namespace vt480 {

void ExchangeRing::push(ExchangeRecord record)
{
    if (m_capacity == 0)
        return;
    record.seq = ++m_seq;
    if (m_records.empty())
        m_records.reserve(m_capacity); // the whole room at once: it never moves or grows
    if (m_records.size() < m_capacity)
        m_records.push_back(std::move(record));
    else
        m_records[size_t((m_seq - 1) % m_capacity)] = std::move(record);
}

std::vector<ExchangeRecord> ExchangeRing::since(std::uint64_t seq) const
{
    std::vector<ExchangeRecord> out;
    const std::uint64_t first = std::max<std::uint64_t>(seq + 1, oldestSeq());
    if (first > m_seq)
        return out;
    out.reserve(size_t(m_seq - first + 1));
    for (std::uint64_t n = first; n <= m_seq; ++n)
        out.push_back(m_records[size_t((n - 1) % m_capacity)]);
    return out;
}

} // namespace vt480
