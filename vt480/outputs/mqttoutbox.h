// SPDX-License-Identifier: MIT
#pragma once

#include "linestate.h"
#include "mqttsettings.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vt480::mqtt {

// Where the outbox reads the time: steady_clock's, or a test's own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Message
{
    QByteArray payload;
    bool retain = false;
};

// What waits to be published, and the rules of when: the newest message of each topic only
// (a broker away for an hour costs one message per topic), each meter's device config, its
// availability at each change, its states at most one per interval (the newest held until its
// turn, and sent at once when the meter goes offline), and everything again for a broker that
// (re)connected or a Home Assistant that announced itself (at most once per announcement gap).
// No broker and no locks: the publisher guards it with its own mutex.
class Outbox
{
public:
    // However often Home Assistant announces itself, everything is sent again at most this often.
    static constexpr std::chrono::seconds announcementGap{5};

    // `settings` outlives the outbox.
    explicit Outbox(const MqttSettings &settings, Clock clock = std::chrono::steady_clock::now);

    // A pass over the meter of `port` changed its state.
    void meterChanged(const QString &port, const MeterState &meter);
    // The line on `port` is served no more: its meters are offline, and forgotten.
    void lineGone(const QString &port);
    // Queues the held states whose turn has come; the ms until the next one's turn (0: one
    // was queued and waits to be handed on).
    int releaseHeld();
    // Everything a broker that has just (re)connected, or a Home Assistant that has just
    // started, needs: the bridge's availability, configs, availability and, from `lines` (the
    // site's, by port), the newest states, whatever the interval.
    void queueAll(const std::map<QString, LineSnapshot> &lines);
    // The devices of the forgotten serial numbers removed, as Home Assistant has it: an empty
    // retained config, their old configs and their availability cleared too.
    void queueForgotten();
    // Home Assistant announced itself; `announcementTurn` says when everything is to go again.
    void announced();
    // Whether an announcement waits and its gap since the last one answered is over; then it
    // counts as answered.
    bool announcementTurn();

    // The device configs that wait for their old configs per reading to be looked at: the first
    // time a serial number is seen in this process.
    const std::set<qint32> &unchecked() const { return m_unchecked; }
    // `serial`'s old configs were looked at: its device config goes out from now on.
    void checked(qint32 serial);

    // The next message to hand on, by topic order; none when nothing waits.
    std::optional<std::pair<std::string, Message>> take();

private:
    // What has been announced of a meter: the device whose discovery went out, its
    // availability, and the rate of its states.
    struct Meter
    {
        qint32 serial = 0;
        bool online = false;
        // When its last state went out (none: never), and the newest that waits for its turn
        // (empty: none).
        std::optional<std::chrono::steady_clock::time_point> stateSent;
        QByteArray heldState;
        QString problem; // that of the newest state queued or held
    };
    using Key = std::pair<QString, int>; // port, unit id

    void meterUp(const Key &key, const MeterState &meter);
    void meterDown(const Key &key, const MeterState &meter);
    // The newest message of a topic, replacing one that waits.
    void queue(const QString &topic, const QByteArray &payload, bool retain);
    void queueDiscovery(qint32 serial);
    void queueAvailability(const Meter &m);
    // A state under the interval: out now, or held for the interval's end.
    void queueState(Meter &m, QByteArray state);
    // A state out now, whatever the interval.
    void sendState(Meter &m, const QByteArray &state);

    const MqttSettings &m_settings;
    const Clock m_clock;
    std::map<Key, Meter> m_meters;            // the meters that answered
    std::map<std::string, Message> m_pending; // by topic: the newest not yet handed on
    // Serial numbers whose device config goes out only after the old topics were looked at,
    // and those whose were; for the life of the process.
    std::set<qint32> m_unchecked;
    std::set<qint32> m_checked;
    // Home Assistant's announcements: when everything was last sent for one (none: never),
    // and whether one came since that waits for its turn.
    std::optional<std::chrono::steady_clock::time_point> m_answered;
    bool m_announcementDue = false;
};

} // namespace vt480::mqtt
