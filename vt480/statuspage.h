// SPDX-License-Identifier: MIT
#pragma once

#include "link.h"
#include "poller.h"
#include "record.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

#include <deque>
#include <map>
#include <mutex>

// What the status page of vt480 serve shows: the state of every meter on the line and a short
// history of its active power and voltage, fed by the polling's events on the polling thread
// and read as JSON by the web server's threads.
namespace vt480 {

class StatusBoard
{
public:
    // How much history is kept per meter: points at least windowS / maxPoints seconds apart
    // (a faster polling is thinned), none older than windowS before the newest, and never more
    // than maxPoints, whatever the clock does.
    struct HistoryBound
    {
        int windowS = 15 * 60;
        int maxPoints = 900;
    };

    StatusBoard(QString port, const QVector<int> &ids);
    StatusBoard(QString port, const QVector<int> &ids, HistoryBound bound);

    // The polling's events that feed the board (the board must outlive the polling).
    PollEvents events();

    // /readings.json: the port, and per meter in the polling's order its id, serial number
    // (null until it answers), up, the time of its last good pass, that pass's readings and
    // its failure counters; the quantities' keys, labels and units once, at the top.
    QByteArray readingsJson(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    // /history.json: per meter the times (ms since the epoch), active power and voltage of the
    // points no older than the window before `now`; a failed pass leaves a point of nulls, a
    // gap in the line.
    QByteArray historyJson(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;

private:
    struct Point
    {
        qint64 timeMs = 0;
        double activeW = 0;
        double voltageV = 0;
        bool gap = false; // a failed pass: no values
    };

    struct Meter
    {
        bool answered = false; // `last` holds a good pass
        bool up = false;
        Record last;
        qint64 passes = 0;
        qint64 failedPasses = 0;
        qint64 timeouts = 0;
        std::deque<Point> history; // oldest first
    };

    void passSucceeded(const Record &record);
    void passFailed(const QDateTime &time, int unitId);
    void portLost();
    void exchanged(const Exchange &exchange);
    void addPoint(Meter &meter, const Point &point) const;

    const QString m_port;
    const QVector<int> m_ids;
    const HistoryBound m_bound;
    mutable std::mutex m_mutex;
    std::map<int, Meter> m_meters; // by unit id
    bool m_portUp = false; // an exchange went through since the port last failed
};

} // namespace vt480
