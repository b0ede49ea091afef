// SPDX-License-Identifier: MIT
#include "smallfile.h"

#include "uniquefd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vt480::sys {

namespace {

// A file that keeps changing under the reader is refused after this many reads.
constexpr int reads = 3;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString userName(uid_t uid)
{
    passwd entry{};
    passwd *found = nullptr;
    std::array<char, 1024> buffer{};
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QStringLiteral("uid %1 (%2)").arg(uid).arg(QString::fromLocal8Bit(found->pw_name));
    return QStringLiteral("uid %1").arg(uid);
}

bool trustedOwner(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

// Who may own such a file: "root", or "root or uid 110 (vt480), who reads it".
QString trustedOwners()
{
    return geteuid() == 0 ? QStringLiteral("root")
                          : QStringLiteral("root or %1, who reads it").arg(userName(geteuid()));
}

QString kindOf(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return QStringLiteral("a folder");
    case S_IFIFO:
        return QStringLiteral("a FIFO");
    case S_IFCHR:
    case S_IFBLK:
        return QStringLiteral("a device");
    case S_IFSOCK:
        return QStringLiteral("a socket");
    default:
        return QStringLiteral("not a plain file");
    }
}

// Empty when the file's own owner and mode are safe.
QString checkFile(const struct stat &st, const QString &path)
{
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("%1, not a regular file").arg(kindOf(st.st_mode));
    if (!trustedOwner(st.st_uid))
        return QStringLiteral("owned by %1, not by %2; chown it")
            .arg(userName(st.st_uid), trustedOwners());
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("mode %1 lets others change it; chmod go-w %2")
            .arg(SmallFile::modeText(st.st_mode & 07777), path);
    return {};
}

// Where the descriptor's file lies, whatever links led to it; empty when that cannot be told.
QByteArray realPath(int fd, const QString &path)
{
    std::array<char, PATH_MAX> buffer{};
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = readlink(link.constData(), buffer.data(), buffer.size() - 1);
    if (n > 0 && buffer[0] == '/')
        return QByteArray(buffer.data(), int(n));
    // No /proc: the path's own resolution, a moment later.
    if (realpath(QFile::encodeName(path).constData(), buffer.data()))
        return QByteArray(buffer.data());
    return {};
}

// Empty when every folder above `file` is safe.
QString checkFolders(const QByteArray &file)
{
    if (file.isEmpty())
        return QStringLiteral("cannot tell the folder it lies in");
    QByteArray folder = file;
    while (folder.size() > 1) {
        const int slash = folder.lastIndexOf('/');
        folder.truncate(slash > 0 ? slash : 1);
        struct stat st
        {
        };
        const QString name = QFile::decodeName(folder);
        if (::stat(folder.constData(), &st) != 0)
            return QStringLiteral("cannot look at the folder %1: %2").arg(name, systemError(errno));
        if (!trustedOwner(st.st_uid))
            return QStringLiteral("in the folder %1, owned by %2, not by %3: its owner could "
                                  "swap the file")
                .arg(name, userName(st.st_uid), trustedOwners());
        const bool rootsSticky = st.st_uid == 0 && (st.st_mode & S_ISVTX);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !rootsSticky)
            return QStringLiteral("in the folder %1, whose mode %2 lets others swap the file "
                                  "(only root's sticky folders, as /tmp, may be shared)")
                .arg(name, SmallFile::modeText(st.st_mode & 07777));
    }
    return {};
}

bool sameVersion(const struct stat &a, const struct stat &b)
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The whole of an open regular file from its start; nothing when over the limit or a read
// fails, with why.
std::optional<QByteArray> readAll(int fd, QString *why)
{
    QByteArray content;
    // One byte past the limit tells a file that is too large, whatever its size claims.
    content.resize(int(SmallFile::limit + 1));
    qint64 have = 0;
    while (have < content.size()) {
        const ssize_t n = ::pread(fd, content.data() + have, size_t(content.size() - have), have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = systemError(errno);
            return std::nullopt;
        }
        if (n == 0)
            break;
        have += n;
    }
    if (have > SmallFile::limit) {
        *why =
            QStringLiteral("over %1 MB, more than such a file holds").arg(SmallFile::limit >> 20);
        return std::nullopt;
    }
    content.truncate(int(have));
    content.squeeze();
    return content;
}

} // namespace

std::optional<SmallFile> SmallFile::read(const QString &path, QString *why)
{
    // Non-blocking: a FIFO opens at once (and is then refused), rather than wait for a writer
    // for ever; no terminal becomes ours.
    const UniqueFd fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        *why = systemError(errno);
        return std::nullopt;
    }
    struct stat before
    {
    };
    if (::fstat(fd.get(), &before) != 0) {
        *why = systemError(errno);
        return std::nullopt;
    }
    if (QString fault = checkFile(before, path); !fault.isEmpty()) {
        *why = fault;
        return std::nullopt;
    }
    // The folders of the path as given (whoever may change them could lead a link in them
    // elsewhere), then those of the file it leads to.
    for (const QByteArray &file :
         {QFile::encodeName(QDir::cleanPath(QFileInfo(path).absoluteFilePath())),
          realPath(fd.get(), path)}) {
        if (QString fault = checkFolders(file); !fault.isEmpty()) {
            *why = fault;
            return std::nullopt;
        }
    }
    // A file written in place while it is read would be read half old, half new: read again
    // until it held still for a whole read. A file replaced (renamed over) is no matter: the
    // descriptor holds the one that was opened.
    for (int attempt = 0; attempt < reads; ++attempt) {
        if (QString fault = checkFile(before, path); attempt > 0 && !fault.isEmpty()) {
            *why = fault; // its mode or owner changed meanwhile
            return std::nullopt;
        }
        std::optional<QByteArray> content = readAll(fd.get(), why);
        if (!content)
            return std::nullopt;
        struct stat after
        {
        };
        if (::fstat(fd.get(), &after) != 0) {
            *why = systemError(errno);
            return std::nullopt;
        }
        if (sameVersion(before, after))
            return SmallFile{std::move(*content), unsigned(after.st_mode & 07777)};
        before = after;
    }
    *why = QStringLiteral("it kept changing while it was read; try again once it is written");
    return std::nullopt;
}

QString SmallFile::modeText(unsigned mode)
{
    return QStringLiteral("%1").arg(mode, 4, 8, QLatin1Char('0'));
}

} // namespace vt480::sys
