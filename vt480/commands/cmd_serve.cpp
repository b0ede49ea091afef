// SPDX-License-Identifier: MIT
// vt480 serve: poll the meters on one line or several, side by side, and serve their readings:
// Prometheus metrics and the status page over HTTP(S), MQTT, and a Modbus TCP gateway to each
// line that asks for one.
#include "commands.h"

#include "formats.h"
#include "gateway.h"
#include "linecapture.h"
#include "lineowner.h"
#include "findingnotes.h"
#include "linemessages.h"
#include "linestate.h"
#include "metrics.h"
#include "mqtt.h"
#include "poller.h"
#include "processmetrics.h"
#include "reloadplan.h"
#include "signals.h"
#include "site.h"
#include "smallfile.h"
#include "statuspage.h"
#include "stopflag.h"
#include "webconfig.h"
#include "webserver.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <poll.h>
#include <sys/stat.h>

namespace vt480::cli {

namespace {

const QString command = QStringLiteral("serve");

// The status page for the devices' configuration_url, only where others reach it: none on
// loopback. An address that takes every interface has no one name: the host's, as others on
// the network know it.
QString statusPageUrl(const sys::ListenAddress &given, const web::WebServer &web)
{
    // systemd's sockets: where the first of them is bound.
    const sys::ListenAddress listen = given.systemd ? web.address() : given;
    if (listen.isLoopback())
        return {};
    const QString where = listen.isUnspecified()
                              ? QSysInfo::machineHostName() + QLatin1Char(':') + QString::number(web.port())
                              : listen.withPort(web.port());
    return QStringLiteral("%1://%2/").arg(web.tls() ? QStringLiteral("https") : QStringLiteral("http"), where);
}

// Modbus TCP has no authentication: whoever reaches the port reaches the meters.
QString gatewayWarning(const QString &where, bool allowWrite)
{
    return QStringLiteral("warning: Modbus TCP has no authentication: anyone who can reach %1 "
                          "can read the meters%2; allow only trusted hosts with a firewall, or "
                          "listen on 127.0.0.1 and reach it through an SSH tunnel")
        .arg(where, allowWrite ? QStringLiteral(" and change their settings") : QString());
}

// The password file's first line; empty with `error` set when it cannot be read. What it
// holds is never put in a message. A relative path is a credential's name when systemd
// handed the service its credentials: the service's options cannot name their folder.
std::string readPassword(const ServeOptions &options, QString &error)
{
    const QString &given = options.mqtt->passwordFile;
    const QString credentials = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    const QString path = QDir::isRelativePath(given) && !credentials.isEmpty()
                             ? QDir(credentials).filePath(given)
                             : given;
    QString why;
    std::optional<sys::SmallFile> file = sys::SmallFile::read(path, &why);
    if (!file) {
        error = namedFileFault(options, options.configFile, QStringLiteral("mqtt-password-file"),
                               path, why);
        return {};
    }
    if (file->mode & S_IROTH)
        message(QStringLiteral("warning: --mqtt-password-file %1 (mode %2) can be read by every "
                               "user of this computer; chmod o-r %1")
                    .arg(path, sys::SmallFile::modeText(file->mode)),
                command);
    QByteArray text = std::move(file->content);
    const int end = text.indexOf('\n');
    if (end >= 0)
        text.truncate(end);
    if (text.endsWith('\r'))
        text.chop(1);
    return text.toStdString();
}

// The first face (web server, gateway, MQTT) that says it cannot go on; it stops the polling,
// so that serve ends with a failure that the service manager restarts.
class FaceFailure
{
public:
    explicit FaceFailure(StopFlag &stop) : m_stop(stop) {}

    // For a face's thread.
    std::function<void(const QString &why)> reporter()
    {
        return [this](const QString &why) {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (m_why.isEmpty())
                    m_why = why;
            }
            m_stop.request();
        };
    }
    QString why() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_why;
    }

private:
    StopFlag &m_stop;
    mutable std::mutex m_mutex; // a leaf: nothing else is locked under it
    QString m_why;
};

// One line that serve runs: its state, its connection shared by the polling and the gateway's
// clients, its gateway and its polling thread, so that a slow, silent or pulled line holds up
// no other. Stopped when destroyed: the polling after the exchange under way, then the gateway.
class RunningLine
{
public:
    // `mqtt` (may be null) and `failure` outlive the line; `who` starts its messages.
    // `baudChanged`: the line ran before on another port or baud (a reload changed them).
    RunningLine(const ServeLine &options, QString who, MqttPublisher *mqtt, FaceFailure &failure,
                bool baudChanged = false)
        : m_options(options), m_who(std::move(who)),
          m_state(std::make_shared<LineState>(options.link.port, options.link.ids)),
          m_owner(options.link.port, options.link.baud, options.link.timing), m_mqtt(mqtt),
          m_failure(failure)
    {
        const int timeoutMs = options.link.timing.timeoutMs > 0 ? options.link.timing.timeoutMs
                              : m_owner.take().link().isNetwork()
                                  ? RtuConnection::networkResponseTimeoutMs
                                  : RtuConnection::responseTimeoutMs;
        m_state->setDiagnosis(timeoutMs, baudChanged);
    }
    ~RunningLine()
    {
        m_stop.request();
        if (m_polling.joinable())
            m_polling.join();
        m_gateway.reset();
    }
    RunningLine(const RunningLine &) = delete;
    RunningLine &operator=(const RunningLine &) = delete;

    // The gateway, then the polling; empty, or why the line cannot start.
    QString start();
    SiteLine siteLine() const
    {
        return {m_options.shownName(), m_state, m_gateway ? m_gateway->metrics() : nullptr};
    }
    const ServeLine &options() const { return m_options; }
    // Asks the polling to end after the exchange under way, without waiting for it: several
    // lines stop together.
    void requestStop() { m_stop.request(); }

private:
    QString startGateway();
    void poll();

    const ServeLine m_options;
    const QString m_who;
    StopFlag m_stop;
    const std::shared_ptr<LineState> m_state;
    LineOwner m_owner;
    MqttPublisher *const m_mqtt;
    FaceFailure &m_failure;
    std::unique_ptr<ModbusGateway> m_gateway;
    std::unique_ptr<sniff::LineCapture> m_capture; // --capture
    std::thread m_polling; // last: started when all else is ready
};

QString RunningLine::start()
{
    if (QString error = m_stop.setupError(); !error.isEmpty())
        return error;
    if (QString error = startGateway(); !error.isEmpty())
        return error;
    if (!m_options.capture.isEmpty()) {
        m_capture = std::make_unique<sniff::LineCapture>();
        if (QString error = m_capture->open(m_options.capture, m_options.captureBytes);
            !error.isEmpty())
            return QStringLiteral("cannot write the capture: %1").arg(error);
    }
    if (m_mqtt) {
        // The line state tells the publisher of each pass; set before the polling starts.
        m_state->setMeterListener(
            [mqtt = m_mqtt, state = m_state.get()](const MeterState &m) {
                mqtt->meterChanged(*state, m);
            });
    }
    // Each finding said once as it appears and once as it clears; the notes live on the
    // polling thread, which alone calls the listener.
    m_state->setFindingsListener(
        [who = m_who, notes = std::make_shared<FindingNotes>()](const std::vector<Finding> &now,
                                                                const PortErrors *errors) {
            const QString at = formats::timeText(QDateTime::currentDateTimeUtc());
            for (const QString &line : notes->update(now, errors))
                message(at + QLatin1Char(' ') + line, who);
        });
    m_polling = std::thread([this] { poll(); });
    return {};
}

QString RunningLine::startGateway()
{
    if (!m_options.modbus)
        return {};
    GatewaySettings s = *m_options.modbus;
    s.state = m_state.get();
    m_gateway = std::make_unique<ModbusGateway>(m_owner, s, m_failure.reporter());
    if (QString error = m_gateway->start(); !error.isEmpty())
        return error;
    const QString where = s.address.withPort(m_gateway->port());
    message(QStringLiteral("serving Modbus TCP on %1, %2")
                .arg(where, s.allowWrite ? QStringLiteral("reads and writes (functions 03, 04, 06, 16)")
                                         : QStringLiteral("reads only (functions 03, 04)")),
            m_who);
    if (!s.address.isLoopback())
        message(gatewayWarning(where, s.allowWrite), m_who);
    return {};
}

void RunningLine::poll()
{
    PollSettings settings = m_options.poll;
    static_cast<LineSettings &>(settings) = m_options.link;
    settings.trace = m_options.link.frameTrace();
    if (m_capture) {
        const FrameTrace capture = m_capture->trace([who = m_who](const QString &why) {
            message(QStringLiteral("capture ended: %1").arg(why), who);
        });
        settings.trace = [capture, shown = settings.trace](const FrameEvent &event) {
            capture(event);
            if (shown)
                shown(event);
        };
    }
    settings.waitForPort = true; // an exporter started before its dongle waits for it

    // Only a port that does not open at the start ends the polling, and serve waits for it.
    const Failure f =
        vt480::poll(m_owner, settings, combine({m_state->events(), messageLines(m_who)}), m_stop);
    if (f)
        m_failure.reporter()(f.what);
}

// A running serve: its lines, and each face that reads them. The members start in the order
// they are declared and stop in the reverse order, so the lines stop before the publisher they
// tell, and the web server stops before what it shows.
class Serve
{
public:
    explicit Serve(const ServeOptions &options) : m_options(options)
    {
        // A file is read again on SIGHUP; from the start, so that one during the start waits.
        if (!options.configFile.isEmpty())
            m_hangups = std::make_unique<HangupGuard>();
    }

    // Starts every face and line; empty, or why serve cannot start (with the exit status in
    // *status).
    QString start(int *status);
    // Serves until a signal or a failed face stops it; the exit status.
    int run();

private:
    QString startWeb(int *status);
    QString startMqtt(int *status);
    QString startLines();
    std::unique_ptr<RunningLine> startLine(const ServeLine &options, QString &error,
                                           bool baudChanged = false);
    void showLines();
    // Waits for a stop or a hangup.
    void waitForSignal() const;
    void reload();
    void stopLines(std::vector<std::unique_ptr<RunningLine>> lines);
    void reloaded(bool success);

    const ServeOptions &m_options;
    StopFlag m_stop;
    // From the start: a SIGTERM while the faces start lets them finish starting (and saying
    // so), then ends the polling at once, instead of killing the process half-way.
    const SignalGuard m_signals{m_stop};
    std::unique_ptr<HangupGuard> m_hangups; // with a file: SIGHUP reads it again
    FaceFailure m_failure{m_stop};
    std::unique_ptr<web::WebConfig> m_webConfig;
    Site m_site;
    StatusBoard m_board{m_site};
    std::unique_ptr<web::WebServer> m_web;
    // With a file: how its last reading went, as Prometheus reports its own.
    std::shared_ptr<prometheus::Registry> m_reloads;
    prometheus::Gauge *m_reloadSuccessful = nullptr;
    prometheus::Gauge *m_reloadTime = nullptr;
    std::unique_ptr<MqttPublisher> m_mqtt;
    std::vector<std::unique_ptr<RunningLine>> m_lines; // in the order served
};

QString Serve::start(int *status)
{
    // A scraper, a broker or a client that hangs up must not end serve, whichever faces run.
    std::signal(SIGPIPE, SIG_IGN);
    *status = Failed;
    if (QString error = m_stop.setupError(); !error.isEmpty())
        return error;
    if (m_hangups) {
        if (QString error = m_hangups->setupError(); !error.isEmpty())
            return error;
    }
    if (QString error = startWeb(status); !error.isEmpty())
        return error;
    *status = Failed;
    // Before the lines, whose passes it hears of from their first.
    if (QString error = startMqtt(status); !error.isEmpty())
        return error;
    if (QString error = startLines(); !error.isEmpty())
        return error;
    if (m_web)
        m_web->acceptConnections();
    return {};
}

QString Serve::startWeb(int *status)
{
    if (!m_options.webConfig.isEmpty()) {
        // Read and checked whole before anything starts; a file that cannot be read is said
        // where it is named.
        QString error;
        const std::optional<sys::SmallFile> file = sys::SmallFile::read(m_options.webConfig, &error);
        if (!file) {
            *status = UsageError;
            return namedFileFault(m_options, m_options.configFile, QStringLiteral("web-config"),
                                  m_options.webConfig, error);
        }
        m_webConfig = web::WebConfig::load(m_options.webConfig, *file, error);
        if (!m_webConfig) {
            *status = UsageError;
            return error;
        }
    }
    if (!m_options.listen) // --listen none
        return {};
    QString error;
    // Connections are taken once every face and line has started (start()): a crowd that
    // comes at the serving line could otherwise take the descriptors they start with.
    m_web = web::WebServer::start(*m_options.listen, m_webConfig.get(), m_board, error, false);
    if (!m_web)
        return error;
    // A site's gateways are told apart by their line's port; one line's gateway keeps the
    // series it always had.
    m_web->add(std::make_shared<SiteMetrics>(m_site, !m_options.configFile.isEmpty()));
    std::vector<prometheus::ClientMetric::Label> build = buildLabels();
    for (auto &[name, version] : web::libraryVersions())
        build.push_back({std::move(name), std::move(version)});
    m_web->add(std::make_shared<ProcessMetrics>(std::move(build)));
    if (m_hangups) {
        m_reloads = std::make_shared<prometheus::Registry>();
        m_reloadSuccessful =
            &prometheus::BuildGauge()
                 .Name("vt480_config_last_reload_successful")
                 .Help("Whether the last reading of the configuration file, at the start or on "
                       "SIGHUP, was taken.")
                 .Register(*m_reloads)
                 .Add({});
        m_reloadTime = &prometheus::BuildGauge()
                            .Name("vt480_config_last_reload_success_timestamp_seconds")
                            .Help("Unix time of the last reading of the configuration file "
                                  "that was taken.")
                            .Register(*m_reloads)
                            .Add({});
        reloaded(true); // the file read at the start
        m_web->add(m_reloads);
    }
    message(QStringLiteral("serving %1").arg(m_web->metricsUrl()), command);
    // A file that secures nothing (headers or a rate limit alone) is taken, but not in
    // silence; one that sets nothing at all was refused.
    if (m_webConfig && !m_webConfig->tls() && !m_webConfig->auth())
        message(QStringLiteral("warning: %1 sets neither TLS nor users: HTTP is plain and open to "
                               "all who reach %2")
                    .arg(m_options.webConfig, m_options.listen->text()),
                command);
    // Keys that are taken for other exporters' sake but not applied: said once, here.
    for (const QString &notice : m_webConfig ? m_webConfig->notices() : QStringList())
        message(QStringLiteral("warning: %1: %2").arg(m_options.webConfig, notice), command);
    return {};
}

QString Serve::startMqtt(int *status)
{
    if (!m_options.mqtt)
        return {};
    QString error;
    std::string password;
    if (!m_options.mqtt->passwordFile.isEmpty())
        password = readPassword(m_options, error);
    // A file named that cannot be read is a fault of the settings, as one of the web
    // configuration is.
    if (!error.isEmpty()) {
        *status = UsageError;
        return error;
    }
    // The library reads the CA file itself, by its name: it is checked first as the other
    // files are, so that one others may change is refused here.
    if (QString why; !m_options.mqtt->caFile.isEmpty() && !sys::SmallFile::read(m_options.mqtt->caFile, &why)) {
        *status = UsageError;
        return namedFileFault(m_options, m_options.configFile, QStringLiteral("mqtt-ca"),
                              m_options.mqtt->caFile, why);
    }
    MqttSettings settings = *m_options.mqtt;
    for (const ServeLine &line : m_options.lines)
        settings.slowestPassMs = std::max(settings.slowestPassMs, line.poll.intervalMs);
    if (m_web)
        settings.statusUrl = statusPageUrl(*m_options.listen, *m_web);
    m_mqtt = std::make_unique<MqttPublisher>(
        std::move(settings), m_site, std::move(password),
        [](const QString &text) {
            message(formats::timeText(QDateTime::currentDateTimeUtc()) + QLatin1Char(' ') + text,
                    command);
        },
        m_failure.reporter());
    return m_mqtt->start();
}

std::unique_ptr<RunningLine> Serve::startLine(const ServeLine &options, QString &error,
                                              bool baudChanged)
{
    // A line of a file says which it is in its messages; the line of the command line speaks
    // as serve.
    const QString who = m_options.configFile.isEmpty()
                            ? command
                            : QStringLiteral("%1 %2").arg(command, options.shownName());
    auto line = std::make_unique<RunningLine>(options, who, m_mqtt.get(), m_failure, baudChanged);
    error = line->start();
    return line;
}

QString Serve::startLines()
{
    for (const ServeLine &options : m_options.lines) {
        QString error;
        m_lines.push_back(startLine(options, error));
        if (!error.isEmpty())
            return error;
    }
    showLines();
    return {};
}

void Serve::showLines()
{
    std::vector<SiteLine> shown;
    for (const auto &line : m_lines)
        shown.push_back(line->siteLine());
    m_site.setLines(std::move(shown));
}

void Serve::waitForSignal() const
{
    std::array<pollfd, 2> fds{{{m_stop.readFd(), POLLIN, 0}, {-1, POLLIN, 0}}};
    if (m_hangups)
        fds[1].fd = m_hangups->readFd();
    // EINTR: a signal came, which the loop looks at; any other failure is the stop's to tell.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
        m_stop.waitFor(1000);
}

void Serve::reloaded(bool success)
{
    if (!m_reloads)
        return;
    m_reloadSuccessful->Set(success ? 1 : 0);
    if (success)
        m_reloadTime->Set(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
}

namespace {

// Whether `line` ran before under its name on another port or at another baud: a line that
// then falls silent gets the baud finding.
bool movedLine(const std::vector<ServeLine> &running, const ServeLine &line)
{
    return std::any_of(running.begin(), running.end(), [&line](const ServeLine &was) {
        return was.shownName() == line.shownName() &&
               (was.link.port != line.link.port || was.link.baud != line.link.baud);
    });
}

} // namespace

// The file read again: the lines that are the same go on (polling, and their gateways' clients
// connected); the others stop, all of them before any new one starts, as a changed line may
// keep its port or its gateway's address.
void Serve::reload()
{
    QString error;
    const std::optional<SiteSettings> read = loadServeConfig(m_options.configFile, error);
    if (!read) {
        message(QStringLiteral("reload refused, serving on as before: %1").arg(error), command);
        reloaded(false);
        return;
    }
    std::vector<ServeLine> running;
    for (const auto &line : m_lines)
        running.push_back(line->options());
    const ReloadPlan plan = planReload(running, read->lines);
    std::vector<std::unique_ptr<RunningLine>> lines = std::move(m_lines);
    m_lines.clear();
    std::vector<std::unique_ptr<RunningLine>> stopping;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!plan.keep[i])
            stopping.push_back(std::move(lines[i]));
    }
    stopLines(std::move(stopping));
    // In the file's order: the kept ones as they run, the others started.
    QStringList failures;
    for (size_t r = 0; r < read->lines.size(); ++r) {
        if (plan.runningAs[r] >= 0) {
            m_lines.push_back(std::move(lines[size_t(plan.runningAs[r])]));
            continue;
        }
        auto line = startLine(read->lines[r], error, movedLine(running, read->lines[r]));
        if (error.isEmpty())
            m_lines.push_back(std::move(line));
        else
            failures << error;
    }
    showLines();
    if (const QStringList site = siteChanges(m_options, *read); !site.isEmpty())
        message(QStringLiteral("warning: %1: %2 changed, which only a restart of vt480 serve "
                               "applies")
                    .arg(m_options.configFile, site.join(QStringLiteral(", "))),
                command);
    for (const QString &failure : failures)
        message(QStringLiteral("reload: a line did not start: %1").arg(failure), command);
    message(plan.text(m_options.configFile, m_lines.size()), command);
    reloaded(failures.isEmpty());
}

// All asked to stop first, so that they end together rather than one after the other.
void Serve::stopLines(std::vector<std::unique_ptr<RunningLine>> lines)
{
    for (const auto &line : lines)
        line->requestStop();
    for (auto &line : lines) {
        const QString port = line->options().link.port;
        line.reset();
        if (m_mqtt)
            m_mqtt->lineGone(port);
    }
}

int Serve::run()
{
    while (!m_stop.requested()) {
        waitForSignal();
        if (m_hangups && m_hangups->take() && !m_stop.requested())
            reload();
    }
    for (const auto &line : m_lines)
        line->requestStop();
    m_lines.clear(); // each after the exchange under way
    if (const QString why = m_failure.why(); !why.isEmpty())
        return failed(command, why);
    return Ok; // stopped by a signal: main ends by it
}

// libmodbus waits on the line and on a gateway's sockets with select(), which takes no
// descriptor from FD_SETSIZE on (past it, memory beyond the set is written). Where the limit
// of open files is higher, a crowd of web clients could push the line's descriptor there when
// a pulled dongle is opened again: the limit is brought down to it, so that the crowd meets
// the limit instead, and the web server pauses its accepting.
void keepDescriptorsSelectable()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= FD_SETSIZE)
        return;
    limit.rlim_cur = FD_SETSIZE;
    // Lowering one's own soft limit is always allowed.
    [[maybe_unused]] const int lowered = setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int runServe(const ServeOptions &options)
{
    // A daemon of few and small allocations: by default each thread that allocates at once with
    // another gets an arena of its own, up to 8 a core, and each keeps the room of the largest
    // answers it built. Two arenas keep serve's memory the same on any machine.
    mallopt(M_ARENA_MAX, 2); // without it, only more memory: nothing to report
    keepDescriptorsSelectable();
    Serve serve(options);
    int status = Ok;
    if (const QString error = serve.start(&status); !error.isEmpty()) {
        message(error, command);
        return status;
    }
    return serve.run();
}

} // namespace vt480::cli
