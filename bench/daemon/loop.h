// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace soak {

// A thread that runs `body` until stop(); `body` paces itself with pause(), which a stop cuts
// short. Stopped and joined when it goes.
class Loop
{
public:
    using Clock = std::chrono::steady_clock;

    Loop() = default;
    ~Loop() { stop(); }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    // `body` is called again and again while running.
    void start(std::function<void()> body)
    {
        m_running = true;
        m_thread = std::thread([this, body = std::move(body)] {
            while (running())
                body();
        });
    }

    void stop()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_running = false;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    bool running() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_running;
    }

    // Waits until `until` (load pacing); false when stopped meanwhile.
    bool pauseUntil(Clock::time_point until)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return !m_wake.wait_until(lock, until, [this] { return !m_running; });
    }
    bool pause(std::chrono::milliseconds ms) { return pauseUntil(Clock::now() + ms); }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_running = false;
    std::thread m_thread;
};

} // namespace soak
