// SPDX-License-Identifier: MIT
#include "frametrace.h"

#include "textforms.h"

#include <QMutex>
#include <QMutexLocker>

namespace frametrace {

namespace {
struct Default
{
    QMutex mutex;
    FrameTrace trace;
};
Default &defaultHolder()
{
    static Default d;
    return d;
}
} // namespace

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QString line(const FrameEvent &event)
{
    const QString when = textforms::utcTimeText(event.when);
    switch (event.kind) {
    case FrameEvent::Kind::Sent:
        return when + QStringLiteral(" -> ") + hex(event.frame);
    case FrameEvent::Kind::Received:
        return when + QStringLiteral(" <- ") + hex(event.frame);
    case FrameEvent::Kind::Outcome:
        break;
    }
    return when + QStringLiteral(" == ") + event.outcome;
}

void setDefault(FrameTrace trace)
{
    Default &d = defaultHolder();
    QMutexLocker lock(&d.mutex);
    d.trace = std::move(trace);
}

FrameTrace defaultTrace()
{
    Default &d = defaultHolder();
    QMutexLocker lock(&d.mutex);
    return d.trace;
}

void installFromEnvironment(const std::function<void(const QString &line)> &sink)
{
    if (qgetenv("VT480_TRACE") != "1" || !sink)
        return;
    setDefault([sink](const FrameEvent &event) { sink(line(event)); });
}

} // namespace frametrace
