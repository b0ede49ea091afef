// SPDX-License-Identifier: MIT
#include "filetext.h"

#include <QStringList>

namespace vt480::sys {

namespace {

// A quote from the file is what runs long without a blank: a key, a value, a path.
QString boundedWords(const QString &line)
{
    constexpr int maxWord = 120;
    constexpr int keptWord = 100;
    constexpr int maxLine = 600;
    QString out;
    int from = 0;
    while (from < line.size()) {
        int end = int(line.indexOf(QLatin1Char(' '), from));
        if (end < 0)
            end = int(line.size());
        const int length = end - from;
        // The punctuation after a quote is the message's own.
        const bool stop = length > 0 && QStringLiteral(":;,)").contains(line.at(end - 1));
        out += length <= maxWord ? line.mid(from, length)
                                 : QStringLiteral("%1 [%2 characters left out]%3")
                                       .arg(line.mid(from, keptWord))
                                       .arg(length - keptWord - (stop ? 1 : 0))
                                       .arg(stop ? line.mid(end - 1, 1) : QString());
        if (end < line.size())
            out += QLatin1Char(' ');
        from = end + 1;
    }
    // Words enough to fill several screens: the start says where and what.
    if (out.size() > maxLine)
        out = QStringLiteral("%1 [%2 characters left out]")
                  .arg(out.left(maxLine))
                  .arg(out.size() - maxLine);
    return out;
}

} // namespace

QString boundedText(const QString &text)
{
    constexpr int maxLines = 3;
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList kept;
    for (int i = 0; i < lines.size() && i < maxLines; ++i)
        kept << boundedWords(lines.at(i));
    if (lines.size() > maxLines)
        kept << QStringLiteral("[%1 more lines left out]").arg(lines.size() - maxLines);
    return kept.join(QLatin1Char('\n'));
}

} // namespace vt480::sys
