// SPDX-License-Identifier: MIT
#include "reloadplan.h"

#include "serveoptions.h"

#include <algorithm>

namespace vt480::cli {

namespace {

bool sameLine(const ServeLine &a, const ServeLine &b)
{
    return a.link.port == b.link.port && a.name == b.name && a.given == b.given;
}

// Whether `b` takes the place of `a`: the same name, or, for lines without one, the same port.
bool samePlace(const ServeLine &a, const ServeLine &b)
{
    return a.name.isEmpty() ? b.name.isEmpty() && a.link.port == b.link.port : a.name == b.name;
}

QString part(const QStringList &names, const char *what, bool listed)
{
    QString t = QStringLiteral("%1 %2").arg(names.size()).arg(QLatin1String(what));
    if (listed && !names.isEmpty())
        t += QStringLiteral(" (%1)").arg(names.join(QStringLiteral(", ")));
    return t;
}

} // namespace

ReloadPlan planReload(const std::vector<ServeLine> &running, const std::vector<ServeLine> &read)
{
    ReloadPlan plan;
    plan.keep.assign(running.size(), false);
    plan.runningAs.assign(read.size(), -1);
    for (size_t r = 0; r < read.size(); ++r) {
        for (size_t i = 0; i < running.size(); ++i) {
            if (!plan.keep[i] && sameLine(running[i], read[r])) {
                plan.keep[i] = true;
                plan.runningAs[r] = int(i);
                plan.unchanged << read[r].shownName();
                break;
            }
        }
    }
    std::vector<bool> replaced(running.size(), false);
    for (size_t r = 0; r < read.size(); ++r) {
        if (plan.runningAs[r] >= 0)
            continue;
        size_t i = 0;
        while (i < running.size() && (plan.keep[i] || replaced[i] || !samePlace(running[i], read[r])))
            ++i;
        if (i < running.size()) {
            replaced[i] = true;
            plan.changed.emplace_back(read[r].shownName(), changedOptions(running[i].given, read[r].given));
        } else {
            plan.started << read[r].shownName();
        }
    }
    for (size_t i = 0; i < running.size(); ++i) {
        if (!plan.keep[i] && !replaced[i])
            plan.stopped << running[i].shownName();
    }
    return plan;
}

QString ReloadPlan::text(const QString &file, size_t served) const
{
    QStringList changes;
    for (const auto &[name, keys] : changed)
        changes << QStringLiteral("%1: %2").arg(name, keys.join(QStringLiteral(", ")));
    QStringList parts{QStringLiteral("%1 lines served").arg(served),
                      part(unchanged, "unchanged", false)};
    if (!changes.isEmpty())
        parts << part(changes, "changed", true);
    parts << part(stopped, "stopped", true) << part(started, "started", true);
    return QStringLiteral("reloaded %1: %2").arg(file, parts.join(QStringLiteral(", ")));
}

QStringList siteChanges(const SiteSettings &running, const SiteSettings &read)
{
    QStringList keys;
    for (const QString &option : changedOptions(running.given, read.given))
        keys << siteKey(option);
    return keys;
}

} // namespace vt480::cli
