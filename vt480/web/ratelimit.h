// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>

namespace vt480::web {

// rate_limit of the web configuration, as the exporter toolkit applies it: a token bucket of
// `burst` requests, one more each `interval`, shared by every client. A request that finds it
// empty is answered 429. As there, a burst of 0 lets nothing through, and an interval of 0 is
// no limit at all (no RateLimit is made).
class RateLimit
{
public:
    using Clock = std::chrono::steady_clock;

    // `interval` > 0; `burst` >= 0. Full at first.
    RateLimit(std::chrono::nanoseconds interval, int burst, Clock::time_point now = Clock::now());

    // Takes one request's token; false: none left, refuse it.
    bool take(Clock::time_point now = Clock::now());
    // Whole seconds until a token is there again, for Retry-After: at least 1.
    int retryAfterSeconds(Clock::time_point now = Clock::now()) const;

private:
    void refill(Clock::time_point now);

    const std::chrono::nanoseconds m_interval;
    const int m_burst;
    int m_tokens;
    Clock::time_point m_filled; // when the bucket last held a whole number of tokens
};

} // namespace vt480::web
