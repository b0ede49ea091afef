// SPDX-License-Identifier: MIT
#pragma once

#include <QVector>
#include <QtGlobal>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace vt480 {

// The words of the polling's latest good reads on a line (function 04), each with the time
// its reply came, so that a gateway client asking for them meanwhile can be answered without
// a second exchange for the same words. Thread-safe.
class PolledWords
{
public:
    using Clock = std::chrono::steady_clock;

    // A good read by the polling: `words` at `address` of `unitId`, as the meter sent them.
    void store(int unitId, quint16 address, const QVector<quint16> &words,
               Clock::time_point at = Clock::now());
    // The unit's words may have changed otherwise (a write went to it): none is served again
    // until the polling reads it anew.
    void forget(int unitId);

    // The `count` words at `address`, when one read of the polling holds all of them and its
    // reply came less than `maxAge` before `now`; a run that spans two reads, or a read and
    // words the polling does not read, has none: the meter never sent them in one reply.
    std::optional<QVector<quint16>> find(int unitId, quint16 address, int count,
                                         Clock::duration maxAge,
                                         Clock::time_point now = Clock::now()) const;

private:
    struct Read
    {
        QVector<quint16> words;
        Clock::time_point at;
    };
    mutable std::mutex m_mutex;
    std::map<std::pair<int, quint16>, Read> m_reads; // by unit id and address
};

} // namespace vt480
