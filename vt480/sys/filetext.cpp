// SPDX-License-Identifier: MIT
#include "filetext.h"

#include <QStringList>

namespace vt480::sys {

int tabIndentedLine(const QByteArray &content, int upTo)
{
    int found = 0;
    int line = 1;
    for (int from = 0; from < content.size() && line <= upTo; ++line) {
        int end = content.indexOf('\n', from);
        if (end < 0)
            end = int(content.size());
        int i = from;
        bool tab = false;
        for (; i < end && (content[i] == ' ' || content[i] == '\t'); ++i)
            tab = tab || content[i] == '\t';
        if (tab && i < end && content[i] != '#' && content[i] != '\r')
            found = line;
        from = end + 1;
    }
    return found;
}

QString boundedText(const QString &text)
{
    constexpr int maxLines = 3;
    constexpr int maxLine = 240;
    constexpr int keptEnd = 60;
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList kept;
    for (int i = 0; i < lines.size() && i < maxLines; ++i) {
        const QString &line = lines.at(i);
        kept << (line.size() <= maxLine
                     ? line
                     : QStringLiteral("%1 [%2 characters left out] %3")
                           .arg(line.left(maxLine - keptEnd))
                           .arg(line.size() - maxLine)
                           .arg(line.right(keptEnd)));
    }
    if (lines.size() > maxLines)
        kept << QStringLiteral("[%1 more lines left out]").arg(lines.size() - maxLines);
    return kept.join(QLatin1Char('\n'));
}

QString yamlFault(const QByteArray &content, const QString &name, int line, const QString &parserSays)
{
    if (const int tab = tabIndentedLine(content, line))
        return QStringLiteral("%1:%2: a tab in the indentation: YAML indents with spaces only")
            .arg(name)
            .arg(tab);
    return QStringLiteral("%1:%2: not YAML: %3").arg(name).arg(line).arg(parserSays);
}

} // namespace vt480::sys
