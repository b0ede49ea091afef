// SPDX-License-Identifier: MIT
#pragma once

#include "site.h"

#include <QByteArray>
#include <QDateTime>

#include <cstdint>
#include <vector>

// What the status page of vt480 serve shows, as JSON that the web server's threads ask for:
// line by line, the state of every meter and a short history of its active power and voltage,
// rendered from the line states; and the site's MQTT connection.
namespace vt480 {

class StatusBoard
{
public:
    // `site` outlives the board.
    explicit StatusBoard(const Site &site) : m_site(site) {}

    // /readings.json: per line its name, port, whether the port is up, its gateway (null: none)
    // and per meter in the polling's order its id, serial number (null until it answers), up,
    // the time of its last good pass (null until then), that pass's readings and its failure
    // counters, its problem, last failure and last answer (doctorjson::addMeterCause); the
    // port's status (doctorjson::portStatus) and the line's findings; the quantities' keys,
    // labels and units and the MQTT connection (null: none) once, at the top.
    QByteArray readingsJson(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    // /history.json: per line its port and per meter the times (ms since the epoch), active power and voltage of the
    // points no older than the window before `now`; a failed pass leaves a point of nulls, a
    // gap in the line.
    QByteArray historyJson(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    // /exchanges.json: per line its name, port, newest seq, port status and counters, its
    // ring's exchanges after `since` (doctorjson::exchange), each meter's counts by outcome and
    // turnarounds, and its findings; the outcome labels and the turnaround bounds once, at the
    // top. `since`: one seq for every line, or one a line in the served order (empty: all).
    QByteArray exchangesJson(const std::vector<std::uint64_t> &since,
                             const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    int lineCount() const;

private:
    const Site &m_site;
};

} // namespace vt480
