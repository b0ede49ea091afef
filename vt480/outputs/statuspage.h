// SPDX-License-Identifier: MIT
#pragma once

#include "linestate.h"

#include <QByteArray>
#include <QDateTime>

// What the status page of vt480 serve shows, as JSON that the web server's threads ask for:
// the state of every meter on the line and a short history of its active power and voltage,
// rendered from the line state.
namespace vt480 {

class StatusBoard
{
public:
    // `line` outlives the board.
    explicit StatusBoard(const LineState &line) : m_line(line) {}

    // /readings.json: the port, and per meter in the polling's order its id, serial number
    // (null until it answers), up, the time of its last good pass (null until then), that
    // pass's readings and its failure counters; the quantities' keys, labels and units once,
    // at the top.
    QByteArray readingsJson(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    // /history.json: per meter the times (ms since the epoch), active power and voltage of the
    // points no older than the window before `now`; a failed pass leaves a point of nulls, a
    // gap in the line.
    QByteArray historyJson(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;

private:
    const LineState &m_line;
};

} // namespace vt480
