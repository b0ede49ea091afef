// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <map>
#include <mutex>

namespace vt480 {

// Which unit ids on a line have stopped answering, as every user of the line finds out: the
// polling and the gateway's clients. A unit that failed `after` exchanges in a row rests: it
// is tried again only once every `retryMs`, so that a silent id costs the line one time-out
// now and then instead of one per request. Thread-safe.
class SilentUnits
{
public:
    using Clock = std::chrono::steady_clock;

    // The polling's rule (--silent-retry and its count); 0 for `after`: no unit ever rests.
    void setRule(int after, int retryMs);
    // A unit of its own count (its --offline-after), under the same retry.
    void setAfter(int id, int after);

    // Whether `id` rests now: an exchange with it would only wait for its time-out.
    bool resting(int id, Clock::time_point now = Clock::now()) const;
    // Whether an exchange with `id` may go now. When a rest has run out, the caller gets the
    // one try and the rest starts again for everyone else, until that try's outcome is known.
    bool mayTry(int id, Clock::time_point now = Clock::now());
    // The outcome of an exchange with `id`: it answered (even with an exception), or it did not.
    void answered(int id);
    void failed(int id, Clock::time_point now = Clock::now());
    // The port came back: what was silent may have been the line's fault, so no unit rests.
    void retryAll();

private:
    struct Unit
    {
        int failures = 0; // in a row
        Clock::time_point nextTry;
    };
    bool restingLocked(int id, const Unit &u, Clock::time_point now) const;
    int afterLocked(int id) const;

    mutable std::mutex m_mutex; // a leaf: nothing else is locked under it
    int m_after = 3;
    Clock::duration m_retry = std::chrono::seconds(30);
    std::map<int, Unit> m_units; // those whose last exchange failed
    std::map<int, int> m_afterOf; // units of their own count
};

} // namespace vt480
