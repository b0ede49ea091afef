// SPDX-License-Identifier: MIT
#pragma once

#include "childprocess.h"
#include "exporter.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// vt480 serve as a child process ended by its PID (or a program that runs it, such as prlimit or
// unshare): started, waited for until it serves, and all it writes to stderr kept, whole lines
// with the wall-clock moment they were read. It reads its stderr as it comes, in the event loop
// and in every wait of its own, so that the pipe never fills and nothing it said is lost to a
// second reader.
class ServeProcess : public ChildProcess
{
public:
    struct Line
    {
        qint64 atMs = 0; // since the epoch
        QByteArray text; // without its newline
    };

    ServeProcess();
    // Ends it while what it reads into is still there.
    ~ServeProcess() override;
    ServeProcess(const ServeProcess &) = delete;
    ServeProcess &operator=(const ServeProcess &) = delete;

    // Forgets what an earlier run wrote, starts `program` with `args` and waits up to timeoutMs
    // until it runs; false when it does not.
    bool launch(const QString &program, const QStringList &args, int timeoutMs);
    // launch(), then waitForServing(): where its web face serves; invalid when it did not start
    // or did not say it serves.
    ServingAddress launchServing(const QString &program, const QStringList &args, int timeoutMs);

    // Waits up to timeoutMs for its first whole line on stderr, and parses it as the web face's
    // serving line; invalid when it is another line, or when serve ended or said nothing.
    ServingAddress waitForServing(int timeoutMs);
    // Waits up to timeoutMs for the gateway's serving line (the first line's of --config); its
    // port, or 0 when it did not come.
    int waitForGateway(int timeoutMs);
    // Waits up to timeoutMs until its stderr holds `text`; whether it does.
    bool waitForError(const QByteArray &text, int timeoutMs);

    // All it wrote to stderr in this run, what is waiting in the pipe too.
    const QByteArray &errors();
    // Reads what it wrote meanwhile, waiting up to waitMs for something to come.
    void readErrors(int waitMs);
    const std::vector<Line> &lines() const { return m_lines; }
    // How many of its lines were read in [fromMs, toMs).
    int linesBetween(qint64 fromMs, qint64 toMs) const;

    bool running() const { return state() == QProcess::Running; }
    // "running", "exited with status N" or "ended by signal N", for messages.
    QString exitText() const;
    // SIGTERM, and whether it ended by that signal within timeoutMs. Unlike end(), it sends no
    // SIGKILL: the caller sees the stop that did not come.
    bool stop(int timeoutMs);

private:
    // Waits up to timeoutMs for `done` to hold of what it said; whether it came.
    template <typename Done> bool waitFor(Done done, int timeoutMs);
    void keep();

    QByteArray m_errors;
    QByteArray m_partial; // a line not ended yet
    std::vector<Line> m_lines;
};
