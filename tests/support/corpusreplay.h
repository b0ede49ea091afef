// SPDX-License-Identifier: MIT
#pragma once

#include <QMetaType>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

// A fuzz target's seed corpus replayed as an ordinary test: one data row per file, fed to the
// same function as the fuzz target's (bench/), which says what broke.
namespace corpusreplay {

struct Feed
{
    std::string (*function)(const std::uint8_t *data, std::size_t size);
};

// The columns "feed" and "file"; once, before the rows.
void addColumns();
// A row "<folder's name>/<file>" for each file of `folder`; how many there are.
int addRows(const QString &folder, Feed feed);
// The current row's file fed from a buffer of exactly its size: what broke, with the file's
// name; empty when nothing did.
QString replayRow();

} // namespace corpusreplay

Q_DECLARE_METATYPE(corpusreplay::Feed)
