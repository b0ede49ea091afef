// SPDX-License-Identifier: MIT
#include "serialbelief.h"

namespace vt480 {

Failure SerialBelief::check(int unitId, qint32 serial)
{
    const auto it = m_meters.find(unitId);
    if (it == m_meters.end()) {
        m_meters.emplace(unitId, Meter{serial, {}});
        return {};
    }
    Meter &m = it->second;
    if (serial == m.serial) {
        m.changedTo.reset(); // the change was a one-off: the meter is the one it was
        return {};
    }
    if (m.changedTo == serial) {
        m = Meter{serial, {}};
        return {};
    }
    m.changedTo = serial;
    return Failure::meter(QStringLiteral("serial number of id %1 changed from %2 to %3; waiting "
                                         "for a second pass to confirm")
                              .arg(unitId)
                              .arg(m.serial)
                              .arg(serial));
}

void SerialBelief::passFailed(int unitId)
{
    if (const auto it = m_meters.find(unitId); it != m_meters.end())
        it->second.changedTo.reset();
}

std::optional<qint32> SerialBelief::believed(int unitId) const
{
    const auto it = m_meters.find(unitId);
    if (it == m_meters.end())
        return std::nullopt;
    return it->second.serial;
}

} // namespace vt480
