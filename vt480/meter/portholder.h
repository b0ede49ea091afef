// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vt480 {

// What a serve's site file gives the line on a port.
struct SiteLineGateway
{
    bool lineFound = false;        // the file could be read, and has a line on the port
    std::optional<QString> listen; // that line's modbus-listen, as the file gives it
};
// Reads `file` for the line on `port`; set by the program that knows the site file's form
// (this library does not), before it opens a port. Unset: such a serve's gateway is not
// looked up.
using SiteFileReader = SiteLineGateway (*)(const QString &file, const QString &port);
void setSiteFileReader(SiteFileReader reader);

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
    QString siteFile;               // such a serve's --config, as a path from here
    SiteLineGateway site;           // what that file gives the port's line

    // "vt480 serve, process 1234, holds it; ..." for a busy port's message.
    QString text() const;
};

// The process holding a lock on the file (`device`, `inode`), from the text of /proc/locks;
// 0 when none is listed.
qint64 lockHolder(const QByteArray &locks, quint64 device, quint64 inode);

// What a process's command line (NUL-separated, as /proc/PID/cmdline gives it) says of the
// holder. Another user's process may name itself anything: only printable text is kept, and a
// gateway address only when it is one that serve itself would take.
// A --config given as a relative path is taken from `cwd`, the holder's working directory.
PortHolder describeHolder(qint64 pid, const QByteArray &cmdline, const QString &cwd = {});

// The holder of `port`'s lock on this machine; nothing when Linux cannot tell.
std::optional<PortHolder> findPortHolder(const QString &port);

} // namespace vt480
