// SPDX-License-Identifier: MIT
#include "inputfeeds.h"

#include "commands.h"

#include <QRegularExpression>

#include <algorithm>
#include <set>

namespace inputfeeds {

std::string serveConfig(const std::uint8_t *data, std::size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), int(size));
    QString error;
    const auto site = vt480::cli::parseServeConfig(content, QStringLiteral("serve.yml"), error);
    if (bool(site) == !error.isEmpty())
        return site ? "an error with settings" : "no settings and no error";
    if (!site) {
        // A few lines, whatever the file holds (3, and one that says what was left out).
        constexpr int maxLines = 4;
        constexpr int maxLine = 700;
        const QStringList lines = error.split(QLatin1Char('\n'));
        if (lines.size() > maxLines ||
            std::any_of(lines.begin(), lines.end(), [](const QString &l) { return l.size() > maxLine; }))
            return "an error of more than a few lines";
        static const QRegularExpression form(QStringLiteral("^serve\\.yml(:[1-9][0-9]*)?: \\S"));
        return form.match(error).hasMatch() ? std::string() : "an error without its file and line";
    }
    if (site->lines.empty() || site->lines.size() > 64)
        return "a number of lines out of bounds";
    std::set<QString> ports;
    for (const auto &line : site->lines) {
        if (!ports.insert(line.link.port).second)
            return "a port twice";
        if (line.link.ids.isEmpty() || line.link.ids.size() > 247)
            return "a number of ids out of bounds";
        for (int id : line.link.ids) {
            if (id < 1 || id > 247)
                return "an id out of range";
        }
    }
    return {};
}

} // namespace inputfeeds
