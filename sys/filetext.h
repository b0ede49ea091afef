// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

namespace vt480::sys {

// What is said of a file of settings: its faults in a few lines however much of the file they
// quote.

// `text` within a few lines: at most 3 (the rest dropped, and said so), each word (a run
// without a blank, as a quoted key, value or path) over 120 characters cut to its first 100,
// each line cut at 600 characters.
QString boundedText(const QString &text);

} // namespace vt480::sys
