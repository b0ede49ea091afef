// SPDX-License-Identifier: MIT
#include "serveprocess.h"

#include <QDateTime>
#include <QDeadlineTimer>

#include <algorithm>
#include <csignal>

ServeProcess::ServeProcess()
{
    setReadChannel(QProcess::StandardError);
    QObject::connect(this, &QProcess::readyReadStandardError, this, [this] { keep(); });
}

ServeProcess::~ServeProcess()
{
    end();
}

bool ServeProcess::launch(const QString &program, const QStringList &args, int timeoutMs)
{
    m_errors.clear();
    m_partial.clear();
    m_lines.clear();
    start(program, args);
    return waitForStarted(timeoutMs);
}

ServingAddress ServeProcess::launchServing(const QString &program, const QStringList &args,
                                           int timeoutMs)
{
    return launch(program, args, timeoutMs) ? waitForServing(timeoutMs) : ServingAddress();
}

void ServeProcess::keep()
{
    const QByteArray bytes = readAllStandardError();
    if (bytes.isEmpty())
        return;
    const qint64 at = QDateTime::currentMSecsSinceEpoch();
    m_errors += bytes;
    m_partial += bytes;
    int end;
    while ((end = m_partial.indexOf('\n')) >= 0) {
        m_lines.push_back({at, m_partial.left(end)});
        m_partial.remove(0, end + 1);
    }
}

template <typename Done> bool ServeProcess::waitFor(Done done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    keep();
    while (!done() && !deadline.hasExpired()) {
        // waitForReadyRead() reads into keep() through the signal; what ended with the process
        // is read after it.
        if (!waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))) && !running())
            break;
        keep();
    }
    keep();
    return done();
}

ServingAddress ServeProcess::waitForServing(int timeoutMs)
{
    waitFor([this] { return !m_lines.empty(); }, timeoutMs);
    return m_lines.empty() ? ServingAddress() : parseServingLine(m_lines.front().text);
}

int ServeProcess::waitForGateway(int timeoutMs)
{
    waitFor([this] { return gatewayPort(m_errors) > 0; }, timeoutMs);
    return gatewayPort(m_errors);
}

bool ServeProcess::waitForError(const QByteArray &text, int timeoutMs)
{
    return waitFor([&] { return m_errors.contains(text); }, timeoutMs);
}

const QByteArray &ServeProcess::errors()
{
    keep();
    return m_errors;
}

void ServeProcess::readErrors(int waitMs)
{
    if (running())
        waitForReadyRead(waitMs);
    keep();
}

int ServeProcess::linesBetween(qint64 fromMs, qint64 toMs) const
{
    return int(std::count_if(m_lines.begin(), m_lines.end(),
                             [&](const Line &l) { return l.atMs >= fromMs && l.atMs < toMs; }));
}

QString ServeProcess::exitText() const
{
    if (running())
        return QStringLiteral("running");
    return exitStatus() == QProcess::CrashExit
               ? QStringLiteral("ended by signal %1").arg(exitCode())
               : QStringLiteral("exited with status %1").arg(exitCode());
}

bool ServeProcess::stop(int timeoutMs)
{
    if (!running())
        return false;
    terminate(); // SIGTERM to its PID
    const bool ended = waitForFinished(timeoutMs);
    keep();
    return ended && exitStatus() == QProcess::CrashExit && exitCode() == SIGTERM;
}
