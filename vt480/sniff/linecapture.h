// SPDX-License-Identifier: MIT
#pragma once

#include "capturefile.h"
#include "frametrace.h"

#include <QString>

#include <functional>
#include <mutex>

namespace vt480::sniff {

// serve --capture: the line's own exchanges, as its connection traces them, written as a
// capture for Wireshark (capturefile.h: 0600, rotated at its size limit). A frame sent is a
// request, a frame received a reply.
class LineCapture
{
public:
    // Opens the file; empty, or why not.
    QString open(const QString &path, qint64 limitBytes);

    // The trace to give the connection. `stopped` is told once, with the reason, when the
    // file cannot be written any more; the capture ends there and the line goes on.
    FrameTrace trace(std::function<void(const QString &)> stopped);

private:
    void write(const FrameEvent &event, const std::function<void(const QString &)> &stopped);

    std::mutex mutex; // the polling and the gateway's clients take turns on the line
    CaptureFile file;
};

} // namespace vt480::sniff
