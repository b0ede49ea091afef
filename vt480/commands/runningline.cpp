// SPDX-License-Identifier: MIT
#include "runningline.h"

#include "findingnotes.h"
#include "formats.h"
#include "linemessages.h"
#include "mqtt.h"
#include "poller.h"

namespace vt480::cli {

namespace {

// Modbus TCP has no authentication: whoever reaches the port reaches the meters.
QString gatewayWarning(const QString &where, bool allowWrite)
{
    return QStringLiteral("warning: Modbus TCP has no authentication: anyone who can reach %1 "
                          "can read the meters%2; allow only trusted hosts with a firewall, or "
                          "listen on 127.0.0.1 and reach it through an SSH tunnel")
        .arg(where, allowWrite ? QStringLiteral(" and change their settings") : QString());
}

} // namespace

QString RunningLine::start()
{
    if (QString error = m_stop.setupError(); !error.isEmpty())
        return error;
    if (QString error = startGateway(); !error.isEmpty())
        return error;
    if (!m_options.capture.isEmpty()) {
        m_capture = std::make_unique<sniff::LineCapture>();
        if (QString error = m_capture->open(m_options.capture, m_options.captureBytes);
            !error.isEmpty())
            return QStringLiteral("cannot write the capture: %1").arg(error);
    }
    if (m_mqtt) {
        // The line state tells the publisher of each pass; set before the polling starts.
        m_state->setMeterListener(
            [mqtt = m_mqtt, state = m_state.get()](const MeterState &m) {
                mqtt->meterChanged(*state, m);
            });
    }
    // Each finding said once as it appears and once as it clears; the notes live on the
    // polling thread, which alone calls the listener.
    m_state->setFindingsListener(
        [who = m_who, notes = std::make_shared<FindingNotes>()](const std::vector<Finding> &now,
                                                                const PortErrors *errors) {
            const QString at = formats::timeText(QDateTime::currentDateTimeUtc());
            for (const QString &line : notes->update(now, errors))
                message(at + QLatin1Char(' ') + line, who);
        });
    m_polling = std::thread([this] { poll(); });
    return {};
}

QString RunningLine::startGateway()
{
    if (!m_options.modbus)
        return {};
    GatewaySettings s = *m_options.modbus;
    s.state = m_state.get();
    m_gateway = std::make_unique<ModbusGateway>(m_owner, s, m_failure.reporter());
    if (QString error = m_gateway->start(); !error.isEmpty())
        return error;
    const QString where = s.address.withPort(m_gateway->port());
    message(QStringLiteral("serving Modbus TCP on %1, %2")
                .arg(where, s.allowWrite ? QStringLiteral("reads and writes (functions 03, 04, 06, 16)")
                                         : QStringLiteral("reads only (functions 03, 04)")),
            m_who);
    if (!s.address.isLoopback())
        message(gatewayWarning(where, s.allowWrite), m_who);
    return {};
}

void RunningLine::poll()
{
    PollSettings settings{m_options.link, m_options.poll, m_options.link.frameTrace()};
    if (m_capture) {
        const FrameTrace capture = m_capture->trace([who = m_who](const QString &why) {
            message(QStringLiteral("capture ended: %1").arg(why), who);
        });
        settings.trace = [capture, shown = settings.trace](const FrameEvent &event) {
            capture(event);
            if (shown)
                shown(event);
        };
    }
    settings.waitForPort = true; // an exporter started before its dongle waits for it

    // Only a port that does not open at the start ends the polling, and serve waits for it.
    const Failure f =
        vt480::poll(m_owner, settings, combine({m_state->events(), messageLines(m_who)}), m_stop);
    if (f)
        m_failure.reporter()(f.what);
}

} // namespace vt480::cli
