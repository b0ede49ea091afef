// SPDX-License-Identifier: MIT
#pragma once

#include "matcher.h"

#include <QString>

namespace vt480::sniff {

// A capture written as it goes (pcapwriter.h's records): to a file created 0600, or to
// standard output ("-"). With a size limit, a file that reaches it becomes FILE.1 (replacing
// the one before) and a new FILE begins, so that at most twice the limit lies on disk and
// each file is a whole capture on its own.
class CaptureFile
{
public:
    CaptureFile() = default;
    ~CaptureFile();
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;

    // Opens (truncates) the file and writes its header; empty, or why not. limitBytes 0: none.
    QString open(const QString &path, qint64 limitBytes = 0);
    // Adds a frame; empty, or why it could not be written (the capture is closed then).
    QString write(const QByteArray &frame, Direction direction, qint64 epochUs);
    bool isOpen() const { return fd >= 0; }
    void close();

private:
    QString start();
    QString writeAll(const QByteArray &bytes);

    QString path;
    qint64 limit = 0;
    qint64 written = 0;
    int fd = -1;
    bool toStdout = false;
};

} // namespace vt480::sniff
