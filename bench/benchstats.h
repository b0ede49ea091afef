// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <vector>

// Goals the benchmark has missed so far; verdict() counts them.
inline int &missedGoals()
{
    static int missed = 0;
    return missed;
}

// What is printed beside a figure: whether it meets its goal. A miss is counted in
// missedGoals(), so that a benchmark can end with a failing status when any goal was missed.
inline const char *verdict(bool met)
{
    if (!met)
        ++missedGoals();
    return met ? "met" : "MISSED";
}

// The exit status of a benchmark that ran to its end: 1 when any goal was missed (their number
// printed last), 0 when every goal was met.
inline int goalsStatus()
{
    if (missedGoals() == 0)
        return 0;
    std::printf("%d goal(s) MISSED\n", missedGoals());
    return 1;
}

// Median, mean and range of a series of measurements.
struct Stats
{
    double median = 0, mean = 0, min = 0, max = 0;
};

inline Stats stats(std::vector<double> v)
{
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.mean = std::accumulate(v.begin(), v.end(), 0.0) / double(n);
    s.min = v.front();
    s.max = v.back();
    return s;
}

// The value below which a share `p` (0..1) of the measurements lie, such as 0.99 for the p99.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}
