// SPDX-License-Identifier: MIT
#pragma once

#include "matcher.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <vector>

namespace vt480::sniff {

// Per id, what the line carried: the summary at the end of a sniff.
class SniffStats
{
public:
    struct PerId
    {
        qint64 requests = 0;
        qint64 replies = 0;
        qint64 exceptions = 0;
        qint64 crcErrors = 0;
        qint64 noAnswers = 0;
        qint64 collisions = 0;
        qint64 unexpected = 0;
        std::vector<qint64> turnaroundsUs; // a bounded sample, see add()
        qint64 turnaroundsSeen = 0;
    };

    // Turnaround samples kept per id; beyond it a fair sample replaces older ones.
    static constexpr std::size_t maxSamples = 65536;

    void add(const Observation &o);
    const std::map<int, PerId> &perId() const { return ids; }
    // The q-quantile (0..1) of an id's turnarounds, -1 without any.
    static qint64 percentile(const PerId &id, double q);

    // One line per id; and as one JSON object.
    QStringList text() const;
    QString json() const;
    QJsonObject jsonObject() const; // {"summary": [...]}

private:
    std::map<int, PerId> ids; // -1: frames without an id (too short, or damaged)
    std::uint32_t draw = 1;
};

} // namespace vt480::sniff
