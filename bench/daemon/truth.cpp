// SPDX-License-Identifier: MIT
#include "truth.h"

#include "simmeter.h"

#include <QDateTime>

#include <utility>

namespace soak {

Ms wallMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString clockText(Ms ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss"));
}

MeterTruth::MeterTruth(QVector<int> ids) : m_ids(std::move(ids))
{
    const Ms now = wallMs();
    m_generations.push_back({now, now});
}

int MeterTruth::indexOf(int unitId) const
{
    return int(m_ids.indexOf(unitId));
}

int MeterTruth::indexOfSerial(qint32 serial) const
{
    for (int k = 0; k < count(); ++k) {
        if (MeterTruth::serial(m_ids[k]) == serial)
            return k;
    }
    return -1;
}

float MeterTruth::value(int k, int q, int generation)
{
    const Quantity &x = quantities[size_t(q)];
    return x.base + float(k) * x.perMeter + float(generation % x.cycle) * x.step;
}

void MeterTruth::set(SimMeter &sim, int generation) const
{
    for (int k = 0; k < count(); ++k) {
        for (size_t q = 0; q < quantities.size(); ++q)
            sim.setFloat(quantities[q].address, value(k, int(q), generation), m_ids[k]);
    }
}

void MeterTruth::fill(SimMeter &sim) const
{
    for (int id : m_ids)
        sim.setSerialNumber(serial(id), id);
    set(sim, generation());
}

void MeterTruth::advance(const std::function<void(int generation)> &setAll)
{
    int next = 0;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        next = int(m_generations.size());
        const Ms now = wallMs();
        m_generations.push_back({now, now});
    }
    setAll(next);
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_generations.back().ended = wallMs();
}

int MeterTruth::generation() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_generations.size()) - 1;
}

} // namespace soak
