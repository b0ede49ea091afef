// SPDX-License-Identifier: MIT
#pragma once

#include "truth.h"

#include "childprocess.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace soak {

// vt480 serve as a child process, and every line it writes to stderr with the moment the
// bench read it.
class ServeProcess
{
public:
    struct Line
    {
        Ms at = 0;
        QByteArray text;
    };

    // Starts it and waits until it serves both the web face and the gateway; false, with the
    // reason in `error`, when it does not within timeoutMs.
    bool start(const QString &program, const QStringList &args, int timeoutMs, QString &error);

    qint64 pid() const { return m_process.processId(); }
    int webPort() const { return m_webPort; }
    int gatewayPort() const { return m_gatewayPort; }
    bool running() const { return m_process.state() == QProcess::Running; }
    QString exitText() const;

    // Reads what it wrote meanwhile, waiting up to waitMs for something to come.
    void readErrors(int waitMs);
    const std::vector<Line> &lines() const { return m_lines; }
    int linesBetween(Ms from, Ms to) const;

    // SIGTERM; whether it ended by it within timeoutMs.
    bool stop(int timeoutMs);

private:
    void keepLines(const QByteArray &bytes, Ms at);

    ChildProcess m_process;
    QByteArray m_partial; // a line not ended yet
    std::vector<Line> m_lines;
    int m_webPort = 0;
    int m_gatewayPort = 0;
};

} // namespace soak
