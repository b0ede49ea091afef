// SPDX-License-Identifier: MIT
#include "portholder.h"

#include "listenaddress.h"

#include <QDir>
#include <QFile>
#include <QList>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace vt480 {

namespace {

// Long enough for any name a tool gives itself; a longer one is cut.
constexpr int longestCommand = 64;
// /proc/locks and a command line are read up to this much.
constexpr qint64 longestProcText = 1 << 20;

QString printable(const QByteArray &text)
{
    QString out;
    for (const char c : text.left(longestCommand))
        out += (c >= 0x20 && c < 0x7F) ? QLatin1Char(c) : QLatin1Char('?');
    return out;
}

SiteFileReader siteFileReader = nullptr;

// A serve's value of `option` ("modbus-listen"), in any of the forms the option parser takes.
std::optional<QString> optionValue(const QList<QByteArray> &args, const QByteArray &option)
{
    const QByteArray bare = '-' + option;
    const QByteArray withValue = bare + '=';
    for (int i = 2; i < args.size(); ++i) {
        QByteArray a = args.at(i);
        if (a.startsWith("--"))
            a.remove(0, 1);
        if (a == bare && i + 1 < args.size())
            return QString::fromLocal8Bit(args.at(i + 1));
        if (a.startsWith(withValue))
            return QString::fromLocal8Bit(a.mid(withValue.size()));
    }
    return std::nullopt;
}

// Where a tool on this computer reaches a gateway that listens at `listen`.
std::optional<QString> reachableAt(const QString &listen)
{
    const auto address = sys::ListenAddress::parse(listen);
    if (!address || address->port == 0)
        return std::nullopt; // a port the system chose: only serve's own log names it
    sys::ListenAddress to = *address;
    if (to.host == QLatin1String("0.0.0.0"))
        to.host = QStringLiteral("127.0.0.1");
    else if (to.ipv6 && (to.host == QLatin1String("::") || to.host == QLatin1String("0::0")))
        to.host = QStringLiteral("::1");
    return QStringLiteral("tcp://") + to.text();
}

QByteArray readProc(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.read(longestProcText) : QByteArray();
}

} // namespace

void setSiteFileReader(SiteFileReader reader)
{
    siteFileReader = reader;
}

QString PortHolder::text() const
{
    QString who = QStringLiteral("%1, process %2, holds it").arg(command).arg(pid);
    if (!isServe)
        return who;
    if (!siteFile.isEmpty() && !gateway && !hasGateway) {
        if (site.lineFound)
            return who + QStringLiteral("; to share the line, give it modbus-listen: "
                                        "127.0.0.1:1502 in %1, reload serve (systemctl reload "
                                        "vt480-serve) and give the tools --port "
                                        "tcp://127.0.0.1:1502")
                             .arg(siteFile);
        return who + QStringLiteral("; reach the line through the gateway that its line in %1 "
                                    "gives (modbus-listen), if any, with --port tcp://ADDR:PORT")
                         .arg(siteFile);
    }
    if (gateway)
        return who + QStringLiteral("; reach the line through its gateway with --port %1")
                         .arg(*gateway);
    if (hasGateway)
        return who + QStringLiteral("; reach the line through its gateway, at the address its "
                                    "\"serving Modbus TCP on\" line names, with --port "
                                    "tcp://ADDR:PORT");
    return who + QStringLiteral("; to share the line, start serve with --modbus-listen "
                                "127.0.0.1:1502 and give the tools --port tcp://127.0.0.1:1502");
}

qint64 lockHolder(const QByteArray &locks, quint64 device, quint64 inode)
{
    // "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF": the device as hexadecimal major and
    // minor numbers, the inode in decimal. Lines of blocked waiters ("1: -> FLOCK ...") name
    // a process that does not hold the lock.
    const QByteArray file = QByteArray::number(major(device), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(minor(device), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(inode);
    for (const QByteArray &line : locks.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) == "->" || fields.at(5) != file)
            continue;
        bool ok = false;
        const qint64 pid = fields.at(4).toLongLong(&ok);
        if (ok && pid > 0)
            return pid;
    }
    return 0;
}

PortHolder describeHolder(qint64 pid, const QByteArray &cmdline, const QString &cwd)
{
    PortHolder h;
    h.pid = pid;
    const QList<QByteArray> args = cmdline.split('\0');
    const QByteArray program = args.value(0);
    const QByteArray name = program.mid(program.lastIndexOf('/') + 1);
    h.command = printable(name.isEmpty() ? QByteArray("a program") : name);
    h.isServe = name == "vt480" && args.value(1) == "serve";
    if (h.isServe) {
        h.command = QStringLiteral("vt480 serve");
        if (const auto listen = optionValue(args, "modbus-listen")) {
            h.hasGateway = true;
            h.gateway = reachableAt(*listen);
        } else if (const auto file = optionValue(args, "config"); file && !file->isEmpty()) {
            h.siteFile = cwd.isEmpty() ? *file : QDir(cwd).absoluteFilePath(*file);
        }
    }
    return h;
}

namespace {

// What the holder's site file gives the port's line: its gateway where it has one.
void readSite(PortHolder &h, const QString &port)
{
    if (h.siteFile.isEmpty() || !siteFileReader)
        return;
    h.site = siteFileReader(h.siteFile, port);
    if (h.site.listen) {
        h.hasGateway = true;
        h.gateway = reachableAt(*h.site.listen);
    }
}

} // namespace

std::optional<PortHolder> findPortHolder(const QString &port)
{
    struct stat st{};
    if (stat(QFile::encodeName(port).constData(), &st) != 0)
        return std::nullopt;
    const qint64 pid = lockHolder(readProc(QStringLiteral("/proc/locks")), st.st_dev, st.st_ino);
    if (pid <= 0)
        return std::nullopt;
    // Gone since, or another user's and hidden: the number is still worth giving.
    PortHolder h = describeHolder(pid, readProc(QStringLiteral("/proc/%1/cmdline").arg(pid)),
                                  QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(pid)));
    readSite(h, port);
    return h;
}

} // namespace vt480
