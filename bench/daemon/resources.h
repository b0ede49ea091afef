// SPDX-License-Identifier: MIT
#pragma once

#include "truth.h"

#include <vector>

namespace soak {

// Serve's resident memory, threads and open descriptors, sampled through the run. The load
// comes and goes within a second (a scrape's connection, a gateway client reconnecting), so
// each stretch of quiet time (no fault, and settled after the last) is judged by its
// baseline, the least of its samples: a leak raises the baseline of every stretch after it.
class ResourceLog
{
public:
    struct Sample
    {
        Ms at = 0;
        long rssKb = 0;
        int threads = 0;
        int fds = 0;
        bool quiet = false;
    };

    static constexpr long rssGoalKb = 256; // growth of the baseline over the second half
    static constexpr int minSamples = 5;   // a shorter stretch has no baseline

    // False when the process could not be read (it has gone).
    bool sample(qint64 pid, Ms at, bool quiet);
    // Prints the figures with their goals, judging the samples from `secondHalf` on.
    void report(Ms secondHalf) const;

private:
    struct Baseline
    {
        Ms from = 0;
        long rssKb = 0;
        int threads = 0;
        int fds = 0;
    };
    std::vector<Baseline> baselines(Ms from) const;
    void printSamples() const;

    std::vector<Sample> m_samples;
};

} // namespace soak
