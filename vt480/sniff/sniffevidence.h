// SPDX-License-Identifier: MIT
#pragma once

// A sniffed line's exchanges as the line doctor reads them: the matcher's observations turned
// into the ExchangeRecords that a polling line keeps, so that diagnose() judges both lines by
// the same rules.
#include "diagnosis.h"
#include "matcher.h"

#include <deque>
#include <optional>

namespace vt480::sniff {

class SniffEvidence
{
public:
    // Records kept, the newest: as many as a polling line's ring holds.
    static constexpr std::size_t kept = 200;

    // `epochStartMs`: the wall time of the sniff's time zero; `timeoutMs`: how long a reply may
    // take before its request counts as unanswered (the sniffer's own, not the master's).
    SniffEvidence(qint64 epochStartMs, int timeoutMs);

    void add(const Observation &o);
    const std::deque<ExchangeRecord> &records() const { return ring; }
    // The ids seen in requests, in the order first seen; broadcasts (id 0) are no meter.
    const QVector<int> &ids() const { return seenIds; }

    LineEvidence evidence() const;
    std::vector<Finding> findings() const { return diagnose(evidence()); }

private:
    void open(const Observation &request);
    void close(ExchangeOutcome outcome, const Observation &o);
    void keep(ExchangeRecord record);

    const qint64 startMs;
    const int timeoutMs;
    std::optional<ExchangeRecord> pending; // the request whose outcome is not yet known
    qint64 pendingStartUs = 0;
    std::deque<ExchangeRecord> ring;
    QVector<int> seenIds;
    std::uint64_t seq = 0;
};

} // namespace vt480::sniff
