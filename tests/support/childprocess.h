// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// A child process that is ended by its own PID when the holder goes: SIGTERM first, so that it
// can end cleanly, and SIGKILL when it has not ended within the bound. However the test ends
// (a failure, its watchdog, a kill from outside), the child does not outlive it: the kernel
// sends it SIGKILL when the test process goes.
class ChildProcess : public QProcess
{
public:
    static constexpr int endTimeoutMs = 10000;

    ChildProcess();
    ~ChildProcess() override;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Ends it now as above; true when it ended on the SIGTERM or had ended already.
    bool end(int timeoutMs = endTimeoutMs);

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    void setupChildProcess() override;
#endif

private:
    qint64 m_parent = 0; // the test process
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
