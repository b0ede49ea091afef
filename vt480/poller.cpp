// SPDX-License-Identifier: MIT
#include "poller.h"

#include "rtuconnection.h"
#include "stopflag.h"

namespace vt480 {

namespace {

// Keeps the line's state between passes and says each change once.
class Line
{
public:
    Line(const PollSettings &settings, const PollEvents &events)
        : m_settings(settings), m_events(events), m_link(settings.port, settings.baud)
    {
        if (settings.trace)
            m_link.setTrace(settings.trace);
    }

    RtuConnection &link() { return m_link; }
    bool down() const { return m_down; }

    // Opens the port when it is not open; a failure when it is still down afterwards.
    Failure bringUp()
    {
        if (!m_down && m_link.isOpen())
            return {};
        const Failure f = openLink(m_link);
        if (!f && m_down) {
            m_down = false;
            if (m_events.portBack)
                m_events.portBack(QDateTime::currentDateTimeUtc(),
                                  QStringLiteral("port %1 is back").arg(m_settings.port));
        }
        return f;
    }

    void lost(int unitId, const QString &what)
    {
        m_link.close();
        if (m_down)
            return;
        m_down = true;
        if (m_events.portLost)
            m_events.portLost(QDateTime::currentDateTimeUtc(), unitId,
                              QStringLiteral("%1; trying again every %2 s")
                                  .arg(what)
                                  .arg(m_settings.retryMs / 1000));
    }

private:
    const PollSettings &m_settings;
    const PollEvents &m_events;
    RtuConnection m_link;
    bool m_down = false;
};

} // namespace

Failure poll(const PollSettings &settings, const PollEvents &events, const StopFlag &stop)
{
    Line line(settings, events);
    if (Failure f = line.bringUp()) {
        if (!settings.waitForPort)
            return f;
        line.lost(0, f.what);
    }

    const StopCheck stopCheck = [&stop] { return stop.requested(); };
    int passes = 0;
    while (!stop.requested() && (settings.passes == 0 || passes < settings.passes)) {
        if (line.down() && line.bringUp()) {
            if (stop.waitFor(settings.retryMs))
                break;
            continue;
        }
        for (int id : settings.ids) {
            Record record;
            const Failure f = readRecord(line.link(), id, record, stopCheck, events.exchange);
            if (!f) {
                if (events.record)
                    events.record(record);
            } else if (f.kind == Failure::Kind::Port) {
                line.lost(id, f.what);
                break;
            } else if (f.kind == Failure::Kind::Meter && events.readFailed) {
                events.readFailed(QDateTime::currentDateTimeUtc(), id, f.what);
            }
            if (stop.requested())
                break;
        }
        if (line.down()) {
            if (stop.waitFor(settings.retryMs))
                break;
            continue; // a pass cut short by the port is not counted
        }
        if (++passes == settings.passes && settings.passes != 0)
            break;
        if (stop.waitFor(settings.intervalMs))
            break;
    }
    return {};
}

} // namespace vt480
