// SPDX-License-Identifier: MIT
#include "childprocess.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace {

// In the child, before it runs the program: SIGKILL when the test process goes, or at once when
// it went already.
void endWithParent(qint64 parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != pid_t(parent))
        _exit(127);
}

} // namespace

ChildProcess::ChildProcess() : m_parent(getpid())
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    setChildProcessModifier([parent = m_parent] { endWithParent(parent); });
#endif
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void ChildProcess::setupChildProcess()
{
    endWithParent(m_parent);
}
#endif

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
