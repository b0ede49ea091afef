// SPDX-License-Identifier: MIT
#pragma once

// How the web server answers wrong passwords, without a socket: the hosts that failed, slowed
// down in growing steps, and the time every failed check is made to take.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vt480::web {

// Hosts whose passwords failed. After a few failures a host waits before its next check, each
// failure doubling the wait up to a cap; a host without a failure for a while is forgotten.
// The table holds a bounded number of hosts: when full, the one that failed longest ago goes.
// On the web server's event loop only.
class AuthDelay
{
public:
    using Clock = std::chrono::steady_clock;
    struct Steps
    {
        int freeFailures = 5;                      // failures before the first wait
        std::chrono::milliseconds first{1000};     // the wait after them
        std::chrono::milliseconds cap{30000};      // the longest wait
        std::chrono::milliseconds forget{600000};  // a host quiet this long starts afresh
        std::size_t hosts = 4096;
    };
    AuthDelay() : AuthDelay(Steps()) {}
    explicit AuthDelay(const Steps &steps) : m_steps(steps) {}

    // How long `peer` must wait before its next check; zero when it may check now.
    std::chrono::milliseconds wait(const std::string &peer, Clock::time_point now) const;
    // Whether `peer` has no failure remembered.
    bool clean(const std::string &peer, Clock::time_point now) const;
    void failed(const std::string &peer, Clock::time_point now);
    std::size_t hosts() const { return m_failures.size(); }

private:
    struct Failures
    {
        int count = 0;
        Clock::time_point last;
    };
    const Failures *find(const std::string &peer, Clock::time_point now) const;
    void makeRoom(Clock::time_point now);

    const Steps m_steps;
    std::unordered_map<std::string, Failures> m_failures;
};

// The time a check of the costliest configured user takes, learnt from the checks as they run
// (bcrypt's time doubles with each step of cost), so that a failed check of a cheaper user can
// be made to take as long by waiting. Thread-safe: the checks run on the pool's threads.
class CheckCost
{
public:
    explicit CheckCost(int highestCost) : m_highestCost(highestCost) {}

    void observe(int cost, std::chrono::nanoseconds took);
    // Zero until a check was observed.
    std::chrono::nanoseconds highest() const;

private:
    const int m_highestCost;
    mutable std::mutex m_mutex;
    double m_estimateNs = 0; // of a check at the highest cost
    bool m_exact = false;    // the estimate comes from checks at the highest cost
};

} // namespace vt480::web
