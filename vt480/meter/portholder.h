// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vt480 {

// The process that holds a serial port's lock, as Linux tells it, and what the tools can do
// about it.
struct PortHolder
{
    qint64 pid = 0;
    QString command;             // its program's file name, printable ASCII only
    bool isServe = false;        // a `vt480 serve`
    bool hasGateway = false;     // such a serve with --modbus-listen
    std::optional<QString> gateway; // where the tools reach it, as a --port (tcp://HOST:PORT),
                                    // when its command line tells

    // "vt480 serve, process 1234, holds it; ..." for a busy port's message.
    QString text() const;
};

// The process holding a lock on the file (`device`, `inode`), from the text of /proc/locks;
// 0 when none is listed.
qint64 lockHolder(const QByteArray &locks, quint64 device, quint64 inode);

// What a process's command line (NUL-separated, as /proc/PID/cmdline gives it) says of the
// holder. Another user's process may name itself anything: only printable text is kept, and a
// gateway address only when it is one that serve itself would take.
PortHolder describeHolder(qint64 pid, const QByteArray &cmdline);

// The holder of `port`'s lock on this machine; nothing when Linux cannot tell.
std::optional<PortHolder> findPortHolder(const QString &port);

} // namespace vt480
