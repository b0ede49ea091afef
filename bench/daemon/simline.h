// SPDX-License-Identifier: MIT
#pragma once

#include "truth.h"

#include <QString>
#include <QVector>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

class SimMeter;

namespace soak {

// The simulated meters behind a stable name, as a dongle's /dev/serial/by-id name is: a
// symbolic link to the pseudo-terminal of the line plugged in now. Pulling the dongle removes
// the name and closes the line; plugging it in again starts a new line with the same meters,
// values and noise, under the same name. Paced, its meters answer in the wire time of 9600
// baud, so that a line's poll period is a real one. Thread-safe.
class SimLine
{
public:
    // The meters `ids` of the truth (all of them when empty) on the line.
    SimLine(MeterTruth &truth, QString name, double noiseShare, quint32 seed, bool paced = false,
            const QVector<int> &ids = {});
    ~SimLine();
    SimLine(const SimLine &) = delete;
    SimLine &operator=(const SimLine &) = delete;

    QString name() const { return m_name; }
    QString lastError() const;

    bool plugIn();
    void pull();
    // The meters' values of `generation` (MeterTruth::advance), on the line plugged in.
    void set(int generation);
    // The meter `unitId` (0: every meter of the line) answers `lateMs` late, on this line and
    // on those plugged in later, until set to 0.
    void setLate(int lateMs, int unitId = 0);
    // Replies that the noise corrupted so far, per meter, over every line plugged in.
    std::vector<qint64> corruptedReplies() const;

private:
    std::vector<qint64> corruptedOfLine() const; // the line plugged in now
    void applyFaults(SimMeter &sim) const;

    MeterTruth &m_truth;
    const QString m_name;
    const double m_noiseShare;
    const quint32 m_seed;
    const bool m_paced;
    const QVector<int> m_ids;
    mutable std::mutex m_mutex;
    std::unique_ptr<SimMeter> m_sim;
    int m_plugs = 0;
    std::map<int, int> m_lateMs; // by unit id
    std::vector<qint64> m_corruptedBefore; // by the lines pulled out
    QString m_error;
};

} // namespace soak
