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
QString yamlFault(const QByteArray &content, const QString &name, int line, const QString &parserSays);

// `text` within a few lines of a terminal's width: at most 3 lines (the rest dropped, and
// said), each line over 240 characters cut in its middle, where a quote from the file would
// be, keeping its start (where) and its end (what to do).
QString boundedText(const QString &text);

} // namespace vt480::sys
