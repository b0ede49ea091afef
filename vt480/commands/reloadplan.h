// SPDX-License-Identifier: MIT
#pragma once

#include "commands.h"

#include <utility>
#include <vector>

// What a reload of serve --config's file does to the lines that run, worked out before any
// line stops, and said in full afterwards.
namespace vt480::cli {

struct ReloadPlan
{
    // Per line running: whether it goes on as it is.
    std::vector<bool> keep;
    // Per line read: the running line that goes on as it, or -1 for a line to start.
    std::vector<int> runningAs;

    // Lines by name (a line's name, or its port), in the order of the file read (those
    // stopped: in the order they ran).
    QStringList unchanged, stopped, started;
    // Lines of the same name (or, without one, the same port) whose keys changed: restarted.
    std::vector<std::pair<QString, QStringList>> changed;

    // "reloaded FILE: 3 lines served, 1 unchanged, 1 changed (dongle: interval), 1 stopped
    // (board B), 1 started (board C)"; `served`: the lines that run afterwards.
    QString text(const QString &file, size_t served) const;
};

ReloadPlan planReload(const std::vector<ServeLine> &running, const std::vector<ServeLine> &read);

// The site-wide keys whose values differ, as the file names them (listen, web-config,
// mqtt.interval, ...): a reload applies none of them, and says so.
QStringList siteChanges(const SiteSettings &running, const SiteSettings &read);

} // namespace vt480::cli
