// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vt480::sys {

// A file that holds a setting or a secret (a configuration, a password, a certificate or key)
// and so is small: read once, whole, from one descriptor, so that what is parsed is one
// snapshot of it, and only when it is what it seems. Refused, with why:
//   - anything but a regular file (a FIFO would hang the reader, a device never end);
//   - a file owned by anyone but root or this process's user, or that its group or others
//     may change;
//   - a file in a folder, or under one, that is owned by anyone but root or this process's
//     user, or that its group or others may change, unless it is root's and sticky (as /tmp):
//     whoever may rename the file's entries may swap the file (OpenSSH's rule for its keys).
// Through a symbolic link the file it leads to counts, and the folders above that one.
struct SmallFile
{
    // More is refused unread: no such file is that large, and reading it whole would only cost
    // memory.
    static constexpr qint64 limit = qint64(1) << 20;

    QByteArray content;
    unsigned mode = 0; // its permission bits, of the descriptor it was read through

    // Nothing when it cannot be read or is refused, with why in *why ("No such file or
    // directory", "a FIFO, not a regular file", "mode 0666 lets others change it; chmod go-w
    // FILE"); why names the file or folder where the fault is not the file's own.
    static std::optional<SmallFile> read(const QString &path, QString *why);
    // "0644"
    static QString modeText(unsigned mode);
};

} // namespace vt480::sys
