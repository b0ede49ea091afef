// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// A child process that is ended by its own PID when the holder goes: SIGTERM first, so that it
// can end cleanly, and SIGKILL when it has not ended within the bound.
class ChildProcess : public QProcess
{
public:
    static constexpr int endTimeoutMs = 10000;

    ChildProcess() = default;
    ~ChildProcess() override;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Ends it now as above; true when it ended on the SIGTERM or had ended already.
    bool end(int timeoutMs = endTimeoutMs);
};

// What a program that ran to its end left.
struct ProcessRun
{
    int exitCode = -1; // -1: it did not start, crashed, or outlived the bound
    QByteArray out;
    QByteArray err;
};

// Runs exe with args to its end, with `input` on its stdin (closed after it). One that
// outlives timeoutMs is ended by its PID.
ProcessRun runProcess(const QString &exe, const QStringList &args, const QByteArray &input = {},
                      int timeoutMs = 60000);
