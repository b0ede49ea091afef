// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <optional>

class QDateTime;

// The text in which values travel from the worker to the window, and the
// conversions of outside text (fields, result data) back to numbers.
namespace textforms {

// Plain decimal: "-" for negatives, no leading zeros, no grouping.
QString intText(qint64 value);

// The float widened to double, as the shortest text that reads back to the same double,
// with a point as decimal separator whatever the locale.
QString floatText(float value);

// Decimal integer text; blanks around the digits and one leading sign accepted.
// Anything else, or a value that does not fit an int, gives nothing.
std::optional<int> parseDecimal(const QString &text);

// A Modbus slave address: 1 to 247 (0 is broadcast and gets no answer).
constexpr int minUnitId = 1;
constexpr int maxUnitId = 247;
std::optional<int> parseUnitId(const QString &text);

// A number in the C locale, as the window turns a reading's text into a display value.
std::optional<double> parseNumber(const QString &text);

// A moment in UTC as "2026-01-02T03:04:05.678Z", in ASCII digits whatever the locale.
QString utcTimeText(const QDateTime &time);

// A text (such as a port) as a YAML scalar: plain where that reads back the same, else
// double-quoted.
QString yamlScalar(const QString &text);

} // namespace textforms
