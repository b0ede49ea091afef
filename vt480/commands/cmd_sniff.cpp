// SPDX-License-Identifier: MIT
// vt480 sniff: listens to a line that another master drives, through a second adapter on the
// same A/B pair, and never writes to it. Each frame is shown as it ends, and a summary per id
// at the end (or on SIGINT).
#include "commands.h"

#include "doctorjson.h"
#include "doctorreport.h"

#include "capturefile.h"
#include "linefacts.h"
#include "matcher.h"
#include "rtuframes.h"
#include "serialspeed.h"
#include "signals.h"
#include "sniffevidence.h"
#include "sniffformat.h"
#include "sniffstats.h"
#include "stopflag.h"

#include <QDateTime>
#include <QJsonDocument>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace vt480::cli {

Parsed<SniffOptions> parseSniff(const QStringList &args)
{
    CommandLine cl(QStringLiteral("sniff"),
                   QStringLiteral("Listens to a Modbus RTU line without ever writing to it: each "
                                  "frame with its time (µs since the start), direction, id, "
                                  "function, address and count, this meter's register values, "
                                  "and failures (CRC errors, requests without an answer, "
                                  "collisions, exceptions); a summary per id at the end. Use a "
                                  "second adapter on the same A/B pair."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("The serial port to listen on."),
                                  QStringLiteral("PORT"));
    const QCommandLineOption baud(QStringLiteral("baud"),
                                  QStringLiteral("The line's baud rate (%1; default %2).")
                                      .arg(baudRateList())
                                      .arg(linefacts::defaultBaud),
                                  QStringLiteral("BAUD"), QString::number(linefacts::defaultBaud));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("One JSON object per line instead of text."));
    const QCommandLineOption pcap(QStringLiteral("pcap"),
                                  QStringLiteral("Also write a capture for Wireshark to FILE "
                                                 "(created 0600); - writes it to standard output "
                                                 "instead of the lines."),
                                  QStringLiteral("FILE"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Time for a reply to begin before its request "
                                                    "counts as unanswered, in ms (default 1000)."),
                                     QStringLiteral("MS"), QStringLiteral("1000"));
    for (const QCommandLineOption &o : {port, baud, json, pcap, timeout})
        cl.addOption(o);
    cl.addTraceOption(); // nothing is sent: nothing to trace
    if (auto halt = cl.parse(args))
        return *halt;
    SniffOptions options;
    options.port = cl.value(port);
    if (options.port.isEmpty())
        return cl.usageError(QStringLiteral("--port is required"));
    if (options.port.contains(QLatin1String("://")))
        return cl.usageError(QStringLiteral("--port must be a serial port"));
    bool ok = false;
    options.baud = cl.value(baud).toInt(&ok);
    if (!ok || !linefacts::isBaudRate(options.baud))
        return cl.usageError(QStringLiteral("--baud must be one of %1").arg(baudRateList()));
    options.timeoutMs = cl.value(timeout).toInt(&ok);
    if (!ok || options.timeoutMs < 1 || options.timeoutMs > 60000)
        return cl.usageError(QStringLiteral("--timeout must be 1 to 60000 ms"));
    options.json = cl.isSet(json);
    options.pcap = cl.value(pcap);
    return options;
}

namespace {

// Opens the port for reading only: no lock, no exclusive hold, and termios changed in the
// baud rate and framing (8N1, raw input) alone. Echo goes off with the rest of the line
// discipline, since an echo would write what it hears back onto the bus. -1 with `error`.
int openReadOnly(const SniffOptions &options, QString &error)
{
    const QByteArray name = options.port.toLocal8Bit();
    const int fd = ::open(name.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
        error = QStringLiteral("cannot open %1: %2")
                    .arg(options.port, QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    tio.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cc[VMIN] = 1; // a read returns with the first byte; poll() says when there is one
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, sys::speedFor(options.baud));
    cfsetospeed(&tio, sys::speedFor(options.baud));
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = QStringLiteral("cannot set %1 to %2 baud: %3")
                    .arg(options.port)
                    .arg(options.baud)
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return -1;
    }
    tcflush(fd, TCIFLUSH); // what the driver held before we listened has no time stamps
    return fd;
}

using Observer = std::function<void(const sniff::Observation &)>;

// The reading loop: bytes from the port with their times, into frames and observations, each
// handed to every observer. Returns an error text, or empty when stopped.
QString listen(int fd, int baud, qint64 timeoutMs, const StopFlag &stop,
               const std::vector<Observer> &observers)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    auto nowUs = [&] {
        return qint64(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start)
                          .count());
    };
    sniff::FrameSplitter splitter(baud);
    sniff::Matcher matcher(timeoutMs * 1000);
    auto hand = [&](const std::vector<sniff::Observation> &seen) {
        for (const sniff::Observation &o : seen) {
            for (const Observer &observer : observers)
                observer(o);
        }
    };
    auto frames = [&](const std::vector<sniff::RawFrame> &raw) {
        for (const sniff::RawFrame &f : raw)
            hand(matcher.take(f));
    };
    // While a frame is under way, wakes often enough to end it about one gap after its last
    // byte; otherwise only for the time-outs of requests and of pieces of frames.
    const int frameTickMs = int((splitter.gapUs() + sniff::charUs(baud)) / 1000) + 1;
    constexpr int idleTickMs = 20;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.readFd(), POLLIN, 0}};
    quint8 buffer[512];
    QString error;
    while (!stop.requested()) {
        if (poll(fds, 2, splitter.busy() ? frameTickMs : idleTickMs) < 0 && errno != EINTR) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                frames(splitter.feed(buffer, size_t(n), nowUs()));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                error = n == 0 ? QStringLiteral("the port closed")
                               : QString::fromLocal8Bit(std::strerror(errno));
                break;
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            error = QStringLiteral("the port went away");
            break;
        }
        frames(splitter.idle(nowUs()));
        hand(matcher.idle(nowUs()));
    }
    frames(splitter.finish());
    hand(matcher.finish());
    return error;
}

// The summary per id, then the line doctor's findings: text, or one JSON object with both.
QByteArray summaryOf(const SniffOptions &options, const sniff::SniffStats &stats,
                     const sniff::SniffEvidence &evidence, qint64 epochStartUs)
{
    const std::vector<Finding> findings = evidence.findings();
    if (options.json) {
        QJsonObject o = stats.jsonObject();
        o.insert(QStringLiteral("findings"), doctorjson::findings(findings));
        return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    }
    const QStringList perId = stats.text();
    QByteArray text = (QStringLiteral("summary\n") + perId.join(QLatin1Char('\n')) +
                       (perId.isEmpty() ? QString() : QStringLiteral("\n")))
                          .toUtf8();
    DoctorReport report;
    report.line = QStringLiteral("%1 at %2 baud").arg(options.port).arg(options.baud);
    report.seconds = double(QDateTime::currentMSecsSinceEpoch() * 1000 - epochStartUs) / 1e6;
    report.port.up = true;
    report.findings = findings;
    return text + reportText(report);
}

} // namespace

int runSniff(const SniffOptions &options)
{
    const QString command = QStringLiteral("sniff");
    StopFlag stop;
    if (!stop.setupError().isEmpty())
        return failed(command, stop.setupError());
    QString error;
    const int fd = openReadOnly(options, error);
    if (fd < 0)
        return failed(command, error);

    sniff::CaptureFile capture;
    if (!options.pcap.isEmpty()) {
        if (const QString e = capture.open(options.pcap); !e.isEmpty()) {
            ::close(fd);
            return failed(command, QStringLiteral("cannot write the capture: %1").arg(e));
        }
    }
    const bool linesOut = options.pcap != QLatin1String("-");
    const qint64 epochStartUs = QDateTime::currentMSecsSinceEpoch() * 1000;
    sniff::SniffStats stats;
    bool writeFailed = false;
    std::vector<Observer> observers;
    observers.emplace_back([&](const sniff::Observation &o) { stats.add(o); });
    if (linesOut) {
        observers.emplace_back([&](const sniff::Observation &o) {
            const QString line = options.json ? sniff::jsonLine(o) : sniff::textLine(o);
            writeFailed = writeFailed || !writeOut((line + QLatin1Char('\n')).toUtf8());
        });
    }
    if (capture.isOpen()) {
        observers.emplace_back([&](const sniff::Observation &o) {
            if (o.event || !capture.isOpen())
                return;
            const QString e = capture.write(o.bytes, o.direction, epochStartUs + o.timeUs);
            if (!e.isEmpty())
                message(QStringLiteral("capture ended: %1").arg(e), command);
        });
    }
    // The line doctor judges the sniffed exchanges by the rules that judge a polled line.
    sniff::SniffEvidence evidence(epochStartUs / 1000, options.timeoutMs);
    observers.emplace_back([&](const sniff::Observation &o) { evidence.add(o); });

    SignalGuard signalGuard(stop);
    error = listen(fd, options.baud, options.timeoutMs, stop, observers);
    ::close(fd);
    const QByteArray summaryText = summaryOf(options, stats, evidence, epochStartUs);
    if (linesOut)
        writeFailed = writeFailed || !writeOut(summaryText);
    else
        fputs(summaryText.constData(), stderr);
    if (!error.isEmpty())
        return failed(command, QStringLiteral("%1: %2").arg(options.port, error));
    return writeFailed ? Failed : Ok;
}

} // namespace vt480::cli
