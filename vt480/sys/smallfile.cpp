// SPDX-License-Identifier: MIT
#include "smallfile.h"

#include <QFile>

#include <sys/stat.h>

namespace vt480::sys {

std::optional<QByteArray> SmallFile::read(const QString &path, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return std::nullopt;
    }
    // One byte past the limit tells a file that is too large, whatever its size claims (a
    // pipe or a file under /proc has none).
    QByteArray content = file.read(limit + 1);
    if (content.size() > limit) {
        *why = QStringLiteral("over %1 MB, more than such a file holds").arg(limit >> 20);
        return std::nullopt;
    }
    if (file.error() != QFileDevice::NoError) {
        *why = file.errorString();
        return std::nullopt;
    }
    return content;
}

std::optional<unsigned> SmallFile::mode(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return unsigned(st.st_mode & 07777);
}

QString SmallFile::modeText(unsigned mode)
{
    return QStringLiteral("%1").arg(mode, 4, 8, QLatin1Char('0'));
}

} // namespace vt480::sys
