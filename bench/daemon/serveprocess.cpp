// SPDX-License-Identifier: MIT
#include "serveprocess.h"

#include "exporter.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <csignal>

namespace soak {

bool ServeProcess::start(const QString &program, const QStringList &args, int timeoutMs,
                         QString &error)
{
    m_process.start(program, args);
    QByteArray err;
    const ServingAddress web = waitForServing(m_process, err, timeoutMs);
    const QDeadlineTimer deadline(timeoutMs);
    while (web.isValid() && ::gatewayPort(err) == 0 && !deadline.hasExpired() &&
           m_process.waitForReadyRead(int(deadline.remainingTime())))
        err += m_process.readAllStandardError();
    m_webPort = web.tls ? web.port : 0;
    m_gatewayPort = ::gatewayPort(err);
    keepLines(err, wallMs());
    if (m_webPort == 0 || m_gatewayPort == 0) {
        error = QStringLiteral("vt480 serve did not start serving HTTPS and Modbus TCP: %1")
                    .arg(QString::fromUtf8(err));
        return false;
    }
    return true;
}

QString ServeProcess::exitText() const
{
    if (running())
        return QStringLiteral("running");
    return m_process.exitStatus() == QProcess::CrashExit
               ? QStringLiteral("ended by signal %1").arg(m_process.exitCode())
               : QStringLiteral("exited with status %1").arg(m_process.exitCode());
}

void ServeProcess::keepLines(const QByteArray &bytes, Ms at)
{
    m_partial += bytes;
    int end;
    while ((end = m_partial.indexOf('\n')) >= 0) {
        m_lines.push_back({at, m_partial.left(end)});
        m_partial.remove(0, end + 1);
    }
}

void ServeProcess::readErrors(int waitMs)
{
    if (running())
        m_process.waitForReadyRead(waitMs);
    keepLines(m_process.readAllStandardError(), wallMs());
}

int ServeProcess::linesBetween(Ms from, Ms to) const
{
    return int(std::count_if(m_lines.begin(), m_lines.end(),
                             [&](const Line &l) { return l.at >= from && l.at < to; }));
}

bool ServeProcess::stop(int timeoutMs)
{
    if (!running())
        return false;
    ::kill(pid_t(m_process.processId()), SIGTERM);
    const bool ended = m_process.waitForFinished(timeoutMs);
    keepLines(m_process.readAllStandardError(), wallMs());
    return ended && m_process.exitStatus() == QProcess::CrashExit && m_process.exitCode() == SIGTERM;
}

} // namespace soak
