// SPDX-License-Identifier: MIT
#pragma once

// What the line doctor works from and what it finds: the line's recent exchanges as a ring,
// the port's own error counters, and the findings that the rules draw from them. Plain values,
// shared by the line state (which keeps them), every output (which shows them) and
// `vt480 doctor` (which prints them).
#include "exchangeoutcome.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vt480 {

// The outcomes as the fixed label values of vt480_exchanges_total{outcome} and of the JSON
// faces: "answered", "no_answer", "cut_short", "crc_error", "other_unit", "wrong_shape",
// "exception", "echo", "garbage", "late". Every ExchangeOutcome has one, in enum order.
constexpr int outcomeCount = 10;
static_assert(int(ExchangeOutcome::Late) == outcomeCount - 1, "a label for every outcome");
const char *outcomeLabel(ExchangeOutcome outcome);
ExchangeOutcome outcomeAt(int index); // 0 .. outcomeCount - 1, in enum order

// Exchanges counted by outcome, indexed by the outcome's enum value.
using OutcomeCounts = std::array<std::uint64_t, outcomeCount>;

// One exchange on the line, as the ring keeps it.
struct ExchangeRecord
{
    std::uint64_t seq = 0; // the line's count of exchanges so far: a reader asks for newer ones
    qint64 timeMs = 0;     // when the request went out, ms since the epoch
    int unitId = 0;
    int function = 0; // 4: read input registers, 3: holding, 16: write
    int address = 0;
    int count = 0; // registers
    ExchangeOutcome outcome = ExchangeOutcome::Answered;
    int exceptionCode = 0;     // with Exception
    double seconds = 0;        // the round trip, request sent to outcome
    qint64 turnaroundUs = -1;  // end of the request to the reply's first byte; -1: none came
    bool gateway = false;      // a gateway client's request, not the polling's
    int lateDiscards = 0;      // late bytes discarded before and during it (guard, wait)
    // The bytes both ways, as on the wire (CRC included), kept for failures only.
    QByteArray sent;
    QByteArray received;
};

// The UART's own error counters (TIOCGICOUNT), as the driver keeps them since it was opened.
struct PortErrors
{
    bool kept = false; // false: a pseudo-terminal, a network line or a driver without them
    std::uint64_t framing = 0;
    std::uint64_t parity = 0;
    std::uint64_t overrun = 0;
    std::uint64_t breaks = 0;
};

// The port as the line sees it.
struct PortStatus
{
    bool up = false;  // an exchange went through since the port last failed
    QString cause;    // while down: "Input/output error", "no such device", ...
    QDateTime since;  // when it last went up or down
};

// A pattern of failures named, with its evidence and what to try. `rule` is one of a fixed set
// of names (the JSON faces and the tests use them): "meter-silent", "line-silent", "baud",
// "noise", "drop-cable", "duplicate-id", "echo", "timeout", "other-model".
struct Finding
{
    QString rule;
    QVector<int> ids;  // the meters it concerns; empty: the whole line
    QString text;      // the finding, one sentence: "id 4 never answers while 1, 2 and 7 do"
    QString evidence;  // counts, ids and times: "0 of 31 requests answered since 12:03:10"
    QString advice;    // what to try: "check its id, wiring and power; `vt480 scan` finds its id"
    QDateTime since;   // when the line's exchanges first showed it
};

// What the rules read: a line's recent exchanges (oldest first), its meters and settings, and
// its port's counters at the start and the end of that window.
struct LineEvidence
{
    std::vector<ExchangeRecord> exchanges;
    QVector<int> ids;       // the meters the polling asks
    int timeoutMs = 0;      // the line's response time-out
    bool portUp = true;
    PortErrors errorsBefore;
    PortErrors errorsNow;
    // The line's port or baud changed (a reload), and it has not answered since.
    bool baudChangedRecently = false;
};

// The findings of a line, in a fixed order; none for a healthy line. Pure: the same evidence
// gives the same findings.
std::vector<Finding> diagnose(const LineEvidence &evidence);

} // namespace vt480
