// SPDX-License-Identifier: MIT
#include "capturefile.h"

#include "pcapwriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt480::sniff {

namespace {

QString errnoText(const QString &what)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

CaptureFile::~CaptureFile()
{
    close();
}

QString CaptureFile::open(const QString &name, qint64 limitBytes)
{
    close();
    path = name;
    toStdout = name == QLatin1String("-");
    limit = toStdout ? 0 : limitBytes;
    return start();
}

QString CaptureFile::start()
{
    if (toStdout) {
        fd = STDOUT_FILENO;
    } else {
        // Never through a link someone left at the name; only we read what the line carried.
        fd = ::open(path.toLocal8Bit().constData(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return errnoText(path);
        (void)fchmod(fd, 0600); // a file that was there keeps no wider mode
    }
    written = 0;
    return writeAll(pcap::fileHeader());
}

void CaptureFile::close()
{
    if (fd >= 0 && !toStdout)
        ::close(fd);
    fd = -1;
}

QString CaptureFile::writeAll(const QByteArray &bytes)
{
    const char *at = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            QString error = errnoText(toStdout ? QStringLiteral("standard output") : path);
            close();
            return error;
        }
        at += n;
        left -= n;
        written += n;
    }
    return {};
}

QString CaptureFile::write(const QByteArray &frame, Direction direction, qint64 epochUs)
{
    if (fd < 0)
        return QStringLiteral("capture not open");
    const QByteArray record = pcap::record(frame, direction, epochUs);
    if (limit > 0 && written + record.size() > limit && written > pcap::fileHeader().size()) {
        close();
        const QByteArray from = path.toLocal8Bit();
        const QByteArray to = from + ".1";
        if (std::rename(from.constData(), to.constData()) != 0)
            return errnoText(path);
        if (QString error = start(); !error.isEmpty())
            return error;
    }
    return writeAll(record);
}

} // namespace vt480::sniff
