// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

namespace vt480::sys {

// What is said of a file of settings: its faults as "FILE:LINE: what", in a few lines however
// much of the file they quote.

// YAML indents with spaces only, and a tab there draws a parser error that does not say so
// ("illegal block entry"). The line (1-based) nearest before or at `upTo` whose indentation
// holds a tab and that holds more than a comment; 0 when there is none.
int tabIndentedLine(const QByteArray &content, int upTo);

// What the YAML parser's error at `line` of the file `name` says, as "FILE:LINE: what": the tab
// where one is to blame, the parser's own words otherwise.
QString yamlFault(const QByteArray &content, const QString &name, int line,
                  const QString &parserSays);

// `text` within a few lines: at most 3 (the rest dropped, and said so), each word (a run
// without a blank, as a quoted key, value or path) over 120 characters cut to its first 100,
// each line cut at 600 characters.
QString boundedText(const QString &text);

} // namespace vt480::sys
