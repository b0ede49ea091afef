// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vt480::web {

// Slow checks (bcrypt, tens of milliseconds each) run on a few threads of their own, fed by a
// bounded queue, so that the web server's event loop never waits for one. A check is either a
// connection's first or one that comes again on the same connection; first checks go before
// the others, and take a place from the newest of them when the queue
// is full. A crowd of connections that keep sending wrong passwords then delays a scraper's
// first check by the checks already running, not by the whole queue. Each peer (an address,
// an IPv6 one by its /64) holds a few places at most, running ones included, so that one host
// that opens a new connection for every guess leaves the rest of the queue to others; a
// peer's first check at its limit takes the place of its own newest second one. Thread-safe.
class CheckPool
{
public:
    enum class Turn { First, Again };
    using Ticket = std::uint64_t;

    struct Admission
    {
        std::optional<Ticket> queued;  // nothing: the queue is full, answer at once
        std::optional<Ticket> evicted; // a check of Turn::Again that gave its place
    };

    // `wake` is called from a checking thread each time a result is ready to be taken.
    CheckPool(int threads, std::size_t capacity, int perPeer, std::function<void()> wake);
    // Waits for the running checks; the queued ones are dropped.
    ~CheckPool();
    CheckPool(const CheckPool &) = delete;
    CheckPool &operator=(const CheckPool &) = delete;

    Admission submit(Turn turn, const std::string &peer, std::function<bool()> check);
    // The results ready so far, each with its ticket.
    std::vector<std::pair<Ticket, bool>> finished();

private:
    struct Job
    {
        Ticket ticket;
        std::string peer;
        std::function<bool()> check;
    };
    void work();
    void release(const std::string &peer); // with m_mutex held

    const std::size_t m_capacity;
    const int m_perPeer;
    const std::function<void()> m_wake;
    // A leaf: the checks (BasicAuth's lock) and m_wake run with it let go.
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Job> m_first;
    std::deque<Job> m_again;
    std::vector<std::pair<Ticket, bool>> m_done;
    std::map<std::string, int> m_held; // places by peer, queued and running
    Ticket m_next = 1;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace vt480::web
