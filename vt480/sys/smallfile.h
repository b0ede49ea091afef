// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vt480::sys {

// A file that holds a setting or a secret (a configuration, a password) and so is small.
struct SmallFile
{
    // More is refused unread: no such file is that large, and reading it whole would only cost
    // memory.
    static constexpr qint64 limit = qint64(1) << 20;

    // The whole file; nothing when it cannot be read or is over the limit, with why in *why
    // ("No such file or directory", "over 1 MB, more than such a file holds").
    static std::optional<QByteArray> read(const QString &path, QString *why);
    // Its permission bits (as stat() gives them, through symbolic links); nothing when it
    // cannot be looked at.
    static std::optional<unsigned> mode(const QString &path);
    // "0644"
    static QString modeText(unsigned mode);
};

} // namespace vt480::sys
