// SPDX-License-Identifier: MIT
#pragma once

// One line of vt480 serve, running: its polling, its gateway and its capture; and how a face
// that cannot go on stops serve.
#include "commands.h"

#include "gateway.h"
#include "linecapture.h"
#include "lineowner.h"
#include "linestate.h"
#include "site.h"
#include "stopflag.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vt480::cli {

// The first face (web server, gateway, MQTT) that says it cannot go on; it stops the polling,
// so that serve ends with a failure that the service manager restarts.
class FaceFailure
{
public:
    explicit FaceFailure(StopFlag &stop) : m_stop(stop) {}

    // For a face's thread.
    std::function<void(const QString &why)> reporter()
    {
        return [this](const QString &why) {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (m_why.isEmpty())
                    m_why = why;
            }
            m_stop.request();
        };
    }
    QString why() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_why;
    }

private:
    StopFlag &m_stop;
    mutable std::mutex m_mutex; // a leaf: nothing else is locked under it
    QString m_why;
};

// One line that serve runs: its state, its connection shared by the polling and the gateway's
// clients, its gateway and its polling thread, so that a slow, silent or pulled line holds up
// no other. Stopped when destroyed: the polling after the exchange under way, then the gateway.
class RunningLine
{
public:
    // A noise, cable or time-out finding that serve has said holds a minute after it was last
    // drawn: on a line whose noise sits near a threshold it is said once, not every few
    // seconds.
    static constexpr int findingHoldMs = 60 * 1000;

    // `mqtt` (may be null) and `failure` outlive the line; `who` starts its messages.
    // `baudChanged`: the line ran before on another port or baud (a reload changed them).
    RunningLine(const ServeLine &options, QString who, MqttPublisher *mqtt, FaceFailure &failure,
                bool baudChanged = false)
        : m_options(options), m_who(std::move(who)),
          m_state(std::make_shared<LineState>(options.link.port, options.link.ids)),
          m_owner(options.link.port, options.link.baud, options.link.timing, options.link.wiring),
          m_mqtt(mqtt),
          m_failure(failure)
    {
        const int timeoutMs = options.link.timing.timeoutMs > 0 ? options.link.timing.timeoutMs
                              : m_owner.take().link().isNetwork()
                                  ? RtuConnection::networkResponseTimeoutMs
                                  : RtuConnection::responseTimeoutMs;
        m_state->setDiagnosis(timeoutMs, baudChanged);
        m_state->setFindingHold(findingHoldMs);
    }
    ~RunningLine()
    {
        m_stop.request();
        if (m_polling.joinable())
            m_polling.join();
        m_gateway.reset();
    }
    RunningLine(const RunningLine &) = delete;
    RunningLine &operator=(const RunningLine &) = delete;

    // The gateway, then the polling; empty, or why the line cannot start.
    QString start();
    SiteLine siteLine() const
    {
        return {m_options.shownName(), m_state, m_gateway ? m_gateway->metrics() : nullptr};
    }
    const ServeLine &options() const { return m_options; }
    // Asks the polling to end after the exchange under way, without waiting for it: several
    // lines stop together.
    void requestStop() { m_stop.request(); }

private:
    QString startGateway();
    void poll();

    const ServeLine m_options;
    const QString m_who;
    StopFlag m_stop;
    const std::shared_ptr<LineState> m_state;
    LineOwner m_owner;
    MqttPublisher *const m_mqtt;
    FaceFailure &m_failure;
    std::unique_ptr<ModbusGateway> m_gateway;
    std::unique_ptr<sniff::LineCapture> m_capture; // --capture
    std::thread m_polling; // last: started when all else is ready
};

} // namespace vt480::cli
