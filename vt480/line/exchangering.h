// SPDX-License-Identifier: MIT
#pragma once

#include "diagnosis.h"

#include <cstdint>
#include <vector>

namespace vt480 {

// A line's last exchanges, oldest first: a ring of fixed room, taken at its first record and
// never grown. Each record gets the next seq (1, 2, ...), so that a reader asks for the ones
// newer than those it has.
class ExchangeRing
{
public:
    explicit ExchangeRing(size_t capacity) : m_capacity(capacity) {}

    // Adds `record` under the next seq; when the ring is full, the oldest goes.
    void push(ExchangeRecord record);
    // The newest record's seq; 0 before the first.
    std::uint64_t newestSeq() const { return m_seq; }
    // The seq of the oldest record kept; newestSeq() + 1 while empty.
    std::uint64_t oldestSeq() const { return m_seq - m_records.size() + 1; }
    // Those with a seq above `seq`, oldest first.
    std::vector<ExchangeRecord> since(std::uint64_t seq) const;

private:
    const size_t m_capacity;
    std::vector<ExchangeRecord> m_records;
    std::uint64_t m_seq = 0;
};

} // namespace vt480
