// SPDX-License-Identifier: MIT
#pragma once

#include "exposition.h"

#include <string>
#include <vector>

// The poll period of vt480 serve as its metrics show it, between two scrapes: the benchmarks
// that load the exporter compare it with and without the load.

// The value of the first sample of metric `name` with the labels `wanted` in a scrape; -1 when
// it is not there.
inline double sample(const std::vector<exposition::Sample> &samples, const char *name,
                     const exposition::Labels &wanted = {})
{
    const exposition::Sample *s = exposition::find(samples, name, wanted);
    return s ? s->value : -1;
}

inline double sample(const std::string &body, const char *name, const exposition::Labels &wanted = {})
{
    return sample(exposition::parse(QByteArray::fromStdString(body)), name, wanted);
}

// When the last good pass over meter 1 began, and the good and failed passes so far.
struct PollMark
{
    double lastGoodStart = -1;
    double goodPasses = -1;
    double failedPasses = -1;
    bool valid() const { return lastGoodStart >= 0 && goodPasses >= 0 && failedPasses >= 0; }
};

// The mark in a scrape's body; invalid when the body lacks the series of meter 1.
inline PollMark pollMarkOf(const std::string &body)
{
    if (body.empty())
        return {};
    const std::vector<exposition::Sample> samples = exposition::parse(QByteArray::fromStdString(body));
    const exposition::Labels meter1{{"id", "1"}};
    const double passes = sample(samples, "vt480_passes_total", meter1);
    const double failed = sample(samples, "vt480_failed_passes_total", meter1);
    if (passes < 0 || failed < 0)
        return {};
    return {sample(samples, "vt480_last_success_timestamp_seconds", meter1), passes - failed, failed};
}

// The mean period of the good passes between two marks. A failed pass (a time-out) takes
// another time than a good one, so both the time and the count are those of good passes.
inline double periodBetween(const PollMark &a, const PollMark &b)
{
    if (!a.valid() || !b.valid() || b.goodPasses <= a.goodPasses)
        return 0;
    return (b.lastGoodStart - a.lastGoodStart) / (b.goodPasses - a.goodPasses);
}

inline double failedBetween(const PollMark &a, const PollMark &b)
{
    return a.valid() && b.valid() ? b.failedPasses - a.failedPasses : -1;
}
