// SPDX-License-Identifier: MIT
#include "simline.h"

#include "meter.h"
#include "simmeter.h"

#include <QFile>

#include <utility>

namespace soak {

SimLine::SimLine(MeterTruth &truth, QString name, double noiseShare, quint32 seed, bool paced,
                 const QVector<int> &ids)
    : m_truth(truth), m_name(std::move(name)), m_noiseShare(noiseShare), m_seed(seed),
      m_paced(paced), m_ids(ids.isEmpty() ? truth.ids() : ids),
      m_corruptedBefore(size_t(truth.count()), 0)
{
}

SimLine::~SimLine()
{
    pull();
}

QString SimLine::lastError() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

bool SimLine::plugIn()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    auto sim = std::make_unique<SimMeter>(quietMeter(m_ids, 9600, m_paced));
    if (!sim->start()) {
        m_error = sim->errorString();
        return false;
    }
    m_truth.fill(*sim);
    applyFaults(*sim);
    ++m_plugs;
    if (!QFile::link(sim->devicePath(), m_name)) {
        m_error = QStringLiteral("cannot link %1 to %2").arg(m_name, sim->devicePath());
        return false;
    }
    m_sim = std::move(sim);
    return true;
}

void SimLine::pull()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_sim)
        return;
    // The name goes first, so that no one opens the old line through it meanwhile.
    QFile::remove(m_name);
    m_sim->closeLine();
    const std::vector<qint64> corrupted = corruptedOfLine();
    for (size_t k = 0; k < corrupted.size(); ++k)
        m_corruptedBefore[k] += corrupted[k];
    m_sim.reset();
}

// Each plugging in draws noise of its own, repeatable from the seed; a late meter stays late.
void SimLine::applyFaults(SimMeter &sim) const
{
    for (int k = 0; k < m_ids.size(); ++k) {
        SimMeter::Faults f;
        f.noiseShare = m_noiseShare;
        f.noiseSeed = m_seed + quint32(m_plugs * m_ids.size() + k);
        const auto late = m_lateMs.find(m_ids[k]);
        f.lateMs = late == m_lateMs.end() ? 0 : late->second;
        sim.setFaults(f, m_ids[k]);
    }
}

void SimLine::set(int generation)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sim)
        m_truth.set(*m_sim, generation);
}

void SimLine::setLate(int lateMs, int unitId)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (int id : m_ids) {
        if (unitId == 0 || id == unitId)
            m_lateMs[id] = lateMs;
    }
    // The noise starts again from its seed: a run stays repeatable.
    if (m_sim)
        applyFaults(*m_sim);
}

std::vector<qint64> SimLine::corruptedOfLine() const
{
    std::vector<qint64> counts(size_t(m_truth.count()), 0);
    if (!m_sim)
        return counts;
    for (const SimMeter::CorruptedReply &c : m_sim->corruptedReplies()) {
        // The meter whose reply it was: the unit id it was meant to carry.
        const int k = c.meant.isEmpty() ? -1 : m_truth.indexOf(quint8(c.meant[0]));
        if (k >= 0)
            ++counts[size_t(k)];
    }
    return counts;
}

std::vector<qint64> SimLine::corruptedReplies() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<qint64> counts = corruptedOfLine();
    for (size_t k = 0; k < counts.size(); ++k)
        counts[k] += m_corruptedBefore[k];
    return counts;
}

} // namespace soak
