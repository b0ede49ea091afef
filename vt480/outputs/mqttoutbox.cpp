// SPDX-License-Identifier: MIT
#include "mqttoutbox.h"

#include "mqttpayloads.h"
#include "mqtttopics.h"

#include <QJsonDocument>

#include <algorithm>

namespace vt480::mqtt {

namespace {

QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

Outbox::Outbox(const MqttSettings &settings, Clock clock)
    : m_settings(settings), m_clock(std::move(clock))
{
}

void Outbox::meterChanged(const QString &port, const MeterState &meter)
{
    const Key key{port, meter.unitId};
    if (meter.up && meter.newest)
        meterUp(key, meter);
    else
        meterDown(key, meter);
}

void Outbox::meterUp(const Key &key, const MeterState &meter)
{
    const qint32 serial = meter.newest->serial;
    auto it = m_meters.find(key);
    if (it != m_meters.end() && it->second.serial != serial) {
        // Another meter at this id: the one it replaced is gone, and this one is a new device.
        it->second.online = false;
        queueAvailability(it->second);
        m_meters.erase(it);
        it = m_meters.end();
    }
    if (it == m_meters.end()) {
        it = m_meters.emplace(key, Meter{serial, false, {}, {}, {}}).first;
        queueDiscovery(serial);
    }
    Meter &m = it->second;
    if (!m.online) {
        m.online = true;
        queueAvailability(m);
    }
    m.problem = problemText(meter);
    queueState(m, compact(stateJson(meter, key.first)));
}

void Outbox::meterDown(const Key &key, const MeterState &meter)
{
    const auto it = m_meters.find(key);
    if (it == m_meters.end())
        return;
    Meter &m = it->second;
    // Its state names why it is gone (the Problem sensor stays available with the bridge).
    const bool same = meter.newest && meter.newest->serial == m.serial;
    const QString problem = problemText(meter);
    if (!m.online) {
        // A new cause while it is offline (silent, then port down) goes out under the interval.
        if (same && problem != m.problem) {
            m.problem = problem;
            queueState(m, compact(stateJson(meter, key.first)));
        }
        return;
    }
    m.online = false;
    queueAvailability(m);
    // The last good pass's values go out now, not after an interval it may never end.
    if (same) {
        m.problem = problem;
        sendState(m, compact(stateJson(meter, key.first)));
    } else if (!m.heldState.isEmpty()) {
        sendState(m, std::exchange(m.heldState, {}));
    }
}

void Outbox::lineGone(const QString &port)
{
    for (auto it = m_meters.begin(); it != m_meters.end();) {
        if (it->first.first != port) {
            ++it;
            continue;
        }
        it->second.online = false;
        queueAvailability(it->second);
        it = m_meters.erase(it);
    }
}

void Outbox::queue(const QString &topic, const QByteArray &payload, bool retain)
{
    m_pending[topic.toStdString()] = Message{payload, retain};
}

void Outbox::queueDiscovery(qint32 serial)
{
    if (m_settings.discovery.isEmpty())
        return;
    // The first time, the old configs per reading are looked for first (the migration).
    if (m_checked.count(serial) == 0) {
        m_unchecked.insert(serial);
        return;
    }
    queue(deviceTopic(m_settings, serial), compact(deviceConfig(m_settings, serial)), true);
}

void Outbox::queueAvailability(const Meter &m)
{
    queue(availabilityTopic(m_settings, m.serial), availabilityPayload(m.online), true);
}

void Outbox::queueState(Meter &m, QByteArray state)
{
    // At most one state per interval: a newer one replaces the one that waits, and goes out
    // when the interval ends (releaseHeld), so the newest is never left unsent.
    if (m_settings.intervalMs > 0 && m.stateSent &&
        m_clock() - *m.stateSent < std::chrono::milliseconds(m_settings.intervalMs)) {
        m.heldState = std::move(state);
        return;
    }
    sendState(m, state);
}

void Outbox::sendState(Meter &m, const QByteArray &state)
{
    m.heldState.clear();
    m.stateSent = m_clock();
    queue(stateTopic(m_settings, m.serial), state, false);
}

int Outbox::releaseHeld()
{
    const auto now = m_clock();
    const auto interval = std::chrono::milliseconds(m_settings.intervalMs);
    int nextMs = 1000;
    for (auto &[key, m] : m_meters) {
        if (m.heldState.isEmpty())
            continue;
        const auto due = m.stateSent.value_or(now) + interval;
        if (now >= due) {
            queueState(m, std::move(m.heldState));
            nextMs = 0; // to be handed on without waiting
        } else {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
            nextMs = std::min(nextMs, int(left.count()) + 1);
        }
    }
    return nextMs;
}

void Outbox::queueAll(const std::map<QString, LineSnapshot> &lines)
{
    queue(bridgeTopic(m_settings), availabilityPayload(true), true);
    for (auto &[key, m] : m_meters) {
        const auto &[port, id] = key;
        queueDiscovery(m.serial);
        queueAvailability(m);
        const auto line = lines.find(port);
        if (!m.online || line == lines.end())
            continue;
        for (const MeterState &meter : line->second.meters) {
            if (meter.unitId == id && meter.newest && meter.newest->serial == m.serial) {
                // Sent now, whatever the interval: this is what a new listener waits for.
                m.problem = problemText(meter);
                sendState(m, compact(stateJson(meter, port)));
            }
        }
    }
}

void Outbox::queueForgotten()
{
    if (m_settings.discovery.isEmpty())
        return;
    // One that answers here is announced again by queueAll after this.
    for (const qint32 serial : m_settings.forget) {
        queue(deviceTopic(m_settings, serial), QByteArray(), true);
        for (size_t i = 0; i < quantities.size(); ++i)
            queue(legacyTopic(m_settings, serial, i), QByteArray(), true);
        queue(availabilityTopic(m_settings, serial), QByteArray(), true);
    }
}

void Outbox::announced()
{
    m_announcementDue = true;
}

bool Outbox::announcementTurn()
{
    const auto now = m_clock();
    if (!m_announcementDue || (m_answered && now - *m_answered < announcementGap))
        return false;
    m_announcementDue = false;
    m_answered = now;
    return true;
}

void Outbox::checked(qint32 serial)
{
    m_unchecked.erase(serial);
    m_checked.insert(serial);
}

std::optional<std::pair<std::string, Message>> Outbox::take()
{
    if (m_pending.empty())
        return std::nullopt;
    auto node = m_pending.extract(m_pending.begin());
    return std::pair<std::string, Message>{std::move(node.key()), std::move(node.mapped())};
}

} // namespace vt480::mqtt
