// SPDX-License-Identifier: MIT
// vt480 serve: poll the meters on one line and serve their readings to Prometheus.
#include "commands.h"

#include "formats.h"
#include "metrics.h"
#include "poller.h"
#include "statuspage.h"
#include "stopflag.h"
#include "webpages.h"

#include <prometheus/exposer.h>

#include <algorithm>
#include <csignal>
#include <memory>

#ifndef _WIN32
#include <arpa/inet.h>
#endif

namespace vt480::cli {

namespace {

// The HTTP side: each connection holds one of these threads until it is answered or its
// request time-out ends it. More threads than a crowd of stalled connections (bench_serve
// holds 200) leave some for Prometheus; an idle one costs about 20 kB. A scrape takes a few
// milliseconds, and Prometheus sends its request at once: a second is plenty.
constexpr int httpThreads = 256;
constexpr int requestTimeoutMs = 1000;

// ADDR:PORT with ADDR an IPv4 address: the web server's listening option is given nothing else
// (its other forms would turn on TLS or redirects). Debian's web server library has no IPv6.
bool validListen(const QString &text)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 1)
        return false;
    const QString digits = text.mid(colon + 1);
    bool ok = false;
    const int port = digits.toInt(&ok);
    if (!ok || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        }) || port > 65535)
        return false;
    const QString host = text.left(colon);
#ifndef _WIN32
    in_addr address{};
    return inet_pton(AF_INET, host.toLatin1().constData(), &address) == 1;
#else
    return !host.isEmpty() && !host.contains(QLatin1Char(','));
#endif
}

} // namespace

Parsed<ServeOptions> parseServe(const QStringList &args)
{
    CommandLine cl(QStringLiteral("serve"),
                   QStringLiteral("Polls the meters and serves their readings to Prometheus at "
                                  "http://ADDR:PORT/metrics. It only reads from the meters. "
                                  "SIGINT or SIGTERM ends it."));
    cl.addLinkOptions(CommandLine::Ids::Many);
    const QCommandLineOption listen(
        QStringLiteral("listen"),
        QStringLiteral("IPv4 address and TCP port to serve on (port 0: any free one); default "
                       "127.0.0.1:9480, 0.0.0.0:9480 for every interface."),
        QStringLiteral("ADDR:PORT"), QStringLiteral("127.0.0.1:9480"));
    const QCommandLineOption interval(QStringLiteral("interval"),
                                      QStringLiteral("Pause between passes, in seconds (default 0.5)."),
                                      QStringLiteral("S"), QStringLiteral("0.5"));
    cl.addOption(listen);
    cl.addOption(interval);
    if (auto halt = cl.parse(args))
        return *halt;
    ServeOptions options;
    options.listen = cl.value(listen);
    if (!validListen(options.listen))
        return cl.usageError(QStringLiteral("--listen %1: give an IPv4 address and a port, such "
                                            "as 127.0.0.1:9480 or 0.0.0.0:9480")
                                 .arg(options.listen));
    if (auto halt = parseInterval(cl, interval, options.intervalMs))
        return *halt;
    if (auto halt = cl.resolveLink(options.link))
        return *halt;
    return options;
}

int runServe(const ServeOptions &options)
{
    const QString command = QStringLiteral("serve");
    const QString &address = options.listen;
    PollSettings settings;
    settings.port = options.link.port;
    settings.baud = options.link.baud;
    settings.ids = options.link.ids;
    settings.intervalMs = options.intervalMs;

    settings.waitForPort = true; // an exporter started before its dongle waits for it
    settings.trace = options.link.frameTrace();
    const auto metrics = std::make_shared<MeterMetrics>(settings.port, settings.ids);
    StatusBoard board(settings.port, settings.ids);
    const web::ShownBoard shownBoard(board); // outlives the web server, declared below

#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN); // a scraper that hangs up must not end the exporter
#endif
    std::unique_ptr<prometheus::Exposer> exposer;
    try {
        exposer = std::make_unique<prometheus::Exposer>(
            std::vector<std::string>{"listening_ports", address.toStdString(), "num_threads",
                                     std::to_string(httpThreads), "request_timeout_ms",
                                     std::to_string(requestTimeoutMs)},
            web::callbacks());
    } catch (const std::exception &e) {
        // The library says only that it could not bind.
        return failed(command, QStringLiteral("cannot serve on %1: the port is in use, or the "
                                              "address is not one of this computer's (%2)")
                                   .arg(address, QString::fromLocal8Bit(e.what())));
    }
    exposer->RegisterCollectable(metrics);
    const std::vector<int> ports = exposer->GetListeningPorts();
    const QString host = address.left(address.lastIndexOf(QLatin1Char(':')));
    message(QStringLiteral("serving http://%1:%2/metrics").arg(host).arg(ports.empty() ? 0 : ports.front()),
            command);

    StopFlag stop;
    if (const QString error = stop.setupError(); !error.isEmpty())
        return failed(command, error);
    StopFlag::SignalGuard signalGuard(stop);
    poll(settings, combine({metrics->events(), board.events(), messageLines(command)}), stop);
    return Ok; // stopped by a signal: main ends by it
}

} // namespace vt480::cli
