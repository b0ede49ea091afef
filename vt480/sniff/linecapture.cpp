// SPDX-License-Identifier: MIT
#include "linecapture.h"

#include <chrono>

namespace vt480::sniff {

QString LineCapture::open(const QString &path, qint64 limitBytes)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (path == QLatin1String("-"))
        return QStringLiteral("a capture needs a file");
    return file.open(path, limitBytes);
}

FrameTrace LineCapture::trace(std::function<void(const QString &)> stopped)
{
    return [this, stopped = std::move(stopped)](const FrameEvent &event) { write(event, stopped); };
}

void LineCapture::write(const FrameEvent &event, const std::function<void(const QString &)> &stopped)
{
    if (event.kind == FrameEvent::Kind::Outcome || event.frame.isEmpty())
        return;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!file.isOpen())
        return;
    const Direction direction =
        event.kind == FrameEvent::Kind::Sent ? Direction::Request : Direction::Reply;
    // The trace is told as the frame goes out or comes in: its own time has only milliseconds.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const QString error = file.write(
        event.frame, direction,
        qint64(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    if (!error.isEmpty() && stopped)
        stopped(error);
}

} // namespace vt480::sniff
