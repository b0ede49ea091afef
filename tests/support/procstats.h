// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdlib>

#include <dirent.h>
#include <unistd.h>

// What this process (or another, by pid) holds right now, read from /proc: for soak runs and
// benchmarks that look for growth in memory, descriptors and threads.
namespace procstats {

// A "Name:   value ..." line of /proc/<pid>/status (0: this process); -1 when it cannot be read.
inline long statusField(const char *field, qint64 pid = 0)
{
    QFile f(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    // Files under /proc report no size: read to the end rather than testing atEnd().
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

inline long residentKb(qint64 pid = 0)
{
    return statusField("VmRSS", pid);
}

inline int threadCount(qint64 pid = 0)
{
    return int(statusField("Threads", pid));
}

// utime + stime of a process, in seconds; -1 when it cannot be read.
inline double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // The command's name, in parentheses, may hold spaces: count the fields after it, from
    // the state (field 3); utime and stime are fields 14 and 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
}

namespace detail {

// The descriptors listed in `fdDir` (/proc/<pid>/fd); with a target, only those open on it.
inline int countFds(const QByteArray &fdDir, const QByteArray &target, bool self)
{
    DIR *dir = opendir(fdDir.constData());
    if (!dir)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(dir)) {
        // The listing's own descriptor is not the process's.
        if (e->d_name[0] == '.' || (self && std::atoi(e->d_name) == dirfd(dir)))
            continue;
        if (!target.isEmpty()) {
            char link[512];
            const QByteArray entry = fdDir + '/' + e->d_name;
            const ssize_t len = readlink(entry.constData(), link, sizeof link - 1);
            if (len <= 0 || QByteArray(link, int(len)) != target)
                continue;
        }
        ++n;
    }
    closedir(dir);
    return n;
}

} // namespace detail

// Open descriptors of the process. With a path: only those open on that file.
inline int openFds(const QString &path = QString())
{
    return detail::countFds("/proc/self/fd", QFile::encodeName(path), true);
}

// Open descriptors of another process (a child of ours); -1 when they cannot be listed.
inline int openFdsOf(qint64 pid)
{
    return detail::countFds("/proc/" + QByteArray::number(pid) + "/fd", {}, false);
}

// Threads whose name starts with prefix. A QThread takes its object name as thread name, so
// this counts the live threads of named workers.
inline int threadsNamed(const QByteArray &prefix)
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    int n = 0;
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith(prefix))
            ++n;
    }
    return n;
}

} // namespace procstats
