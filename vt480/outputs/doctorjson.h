// SPDX-License-Identifier: MIT
#pragma once

#include "linestate.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <cstdint>
#include <optional>
#include <vector>

// The line doctor's values as JSON, for /readings.json and /exchanges.json alike (and for
// `vt480 doctor --from`, which reads the latter). Times are UTC text as everywhere in the JSON
// faces; outcomes and rules are their fixed labels (diagnosis.h).
namespace vt480::doctorjson {

// {"up", "cause" (null while up), "since" (null before the first change)}
QJsonObject portStatus(const PortStatus &status);
// {"kept", "framing", "parity", "overrun", "break"}; the counts are null where not kept.
QJsonObject portErrors(const PortErrors &errors);
// [{"rule", "ids", "text", "evidence", "advice", "since"}], in the line's order.
QJsonArray findings(const std::vector<Finding> &findings);
// A meter's cause and times: "problem" (null while none), "last_failure" ({"cause", "time"}
// or null), "last_answered" (null until then).
void addMeterCause(QJsonObject &meter, const MeterState &state);

// One exchange of the ring: {"seq", "time", "id", "function", "address", "count", "outcome",
// "exception" (null but with an exception), "seconds", "turnaround_s" (null: no byte came),
// "gateway", "sent", "received" (the bytes as hex pairs with spaces; null for an answered one,
// whose bytes are not kept)}.
QJsonObject exchange(const ExchangeRecord &record);
// A meter's counts: {"id", "outcomes": {label: count, ...every label}, "turnaround":
// {"buckets" (not cumulative, the last above the last bound), "count", "sum_s"}}.
QJsonObject meterCounts(const MeterState &state);

// The most records of a line that one answer holds: the ring's size.
constexpr int maxRecordsPerLine = 200;

// What ?since= asks: for each line in the served order, the newest seq the reader has; one
// number for every line. Digits and commas only, at most one number per line (`lines`), each
// of at most 20 digits; nothing for a query without since. Empty optional: refused (400).
std::optional<std::vector<std::uint64_t>> sinceList(const QByteArray &query, int lines);

} // namespace vt480::doctorjson
