// SPDX-License-Identifier: MIT
#include "childprocess.h"

ChildProcess::~ChildProcess()
{
    end();
}

bool ChildProcess::end(int timeoutMs)
{
    if (state() == QProcess::NotRunning)
        return true;
    terminate(); // SIGTERM to its PID
    if (waitForFinished(timeoutMs))
        return true;
    kill(); // SIGKILL to its PID
    waitForFinished(timeoutMs);
    return false;
}

ProcessRun runProcess(const QString &exe, const QStringList &args, const QByteArray &input,
                      int timeoutMs)
{
    ChildProcess p;
    p.start(exe, args);
    ProcessRun r;
    if (!p.waitForStarted(timeoutMs))
        return r;
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs))
        return r; // ended by the holder
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}
