// SPDX-License-Identifier: MIT
#pragma once

#include "record.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The text forms of a record: integers in plain decimal, readings as the meter meant them, in
// the C locale.
namespace vt480::formats {

// The shortest decimal that reads back as the same float32: 230.1, not the 230.10000610351562
// that the float widened to a double would give. "nan", "inf" and "-inf" for the others.
QString number(float value);
// The double nearest to number(value): a writer that prints a double's shortest text (the JSON
// writer, Prometheus's text format) then prints that same decimal, and a reader that narrows
// it to float32 gets the meter's value back bit for bit.
double decimalValue(float value);

// How a record's time is written: ISO 8601 in UTC with milliseconds,
// 2026-01-02T03:04:05.678Z; or local time with its offset from UTC, 2026-01-02 04:04:05.678+01:00,
// which people and spreadsheets read more easily.
enum class Clock { Utc, Local };
QString timeText(const QDateTime &time, Clock clock = Clock::Utc);

// The column names of a CSV record, and one CSV record; each line ends with a line break.
QByteArray csvHeader();
QByteArray csvRow(const Record &record, Clock clock = Clock::Utc);
// The record as a JSON object: readings that are not finite numbers are null, as JSON has no
// word for them; the others as decimalValue(). Readings that an earlier pass read are named
// with their time under read_at (readTimes(record, true)), which is left out when none is.
QJsonObject jsonObject(const Record &record, Clock clock = Clock::Utc);
// When each reading of the record was read, by its key; `olderOnly`: only those an earlier pass
// read (the record's pass left them out), which are the ones whose time is not the record's.
QJsonObject readTimes(const Record &record, bool olderOnly, Clock clock = Clock::Utc);
// One JSON object on one line, ending with a line break (a JSON Lines record).
QByteArray jsonLine(const Record &record, Clock clock = Clock::Utc);
// The same object laid out for people, ending with a line break.
QByteArray jsonDocument(const Record &record, Clock clock = Clock::Utc);
// Name, value and unit, one reading a line, for people.
QByteArray text(const Record &record, Clock clock = Clock::Utc);

} // namespace vt480::formats
