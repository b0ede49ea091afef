// SPDX-License-Identifier: MIT
#include "peers.h"
#include "mqttbroker.h"

#include "exporter.h"
#include "testca.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <mosquitto.h>

#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int startTimeoutMs = 30000;

QString program(const char *name)
{
    return QStandardPaths::findExecutable(QLatin1String(name),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
}

bool run(const QString &exe, const QStringList &args)
{
    const ProcessRun r = runProcess(exe, args);
    if (r.exitCode != 0)
        qWarning("%s failed: %s", qPrintable(exe), r.err.constData());
    return r.exitCode == 0;
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

bool takesConnections(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(quint16(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

} // namespace

QString MqttBroker::missingProgram()
{
    for (const char *name : {"mosquitto", "mosquitto_passwd", "openssl"}) {
        if (program(name).isEmpty())
            return QString::fromUtf8(peers::missingText(
                QLatin1String(name), QLatin1String(name[0] == 'o' ? "openssl" : "mosquitto")));
    }
    return {};
}

bool MqttBroker::prepare(const QString &dir, const QByteArray &more)
{
    m_dir = dir;
    const QDir d(dir);
    const TestCa certificates(dir);
    if (!m_port.isValid() || !m_tlsPort.isValid())
        return false;
    // The broker's certificate names localhost alone, so that 127.0.0.1 is a wrong name.
    const bool files =
        run(program("mosquitto_passwd"),
            {"-c", "-b", d.filePath("passwords"), QLatin1String(user), QLatin1String(password)}) &&
        certificates.makeCa(QStringLiteral("ca")) &&
        certificates.makeCa(QStringLiteral("other-ca")) &&
        certificates.issue(QStringLiteral("ca"), QStringLiteral("server"), QStringLiteral("DNS:localhost"));
    if (!files)
        return false;
    // No persistence: a restarted broker has lost every retained message, as after a crash.
    // Started as root it would become the mosquitto user, who cannot read our folder.
    const passwd *self = getpwuid(getuid());
    const QByteArray config = "user " + QByteArray(self ? self->pw_name : "root") + "\n"
                              "per_listener_settings false\n"
                              "allow_anonymous false\n"
                              "persistence false\n"
                              "log_dest stderr\n"
                              "log_type error\n"
                              "password_file " + d.filePath("passwords").toUtf8() + "\n"
                              "listener " + QByteArray::number(port()) + " 127.0.0.1\n"
                              "listener " + QByteArray::number(tlsPort()) + " 127.0.0.1\n"
                              "cafile " + d.filePath("ca.pem").toUtf8() + "\n"
                              "certfile " + d.filePath("server.pem").toUtf8() + "\n"
                              "keyfile " + d.filePath("server.key").toUtf8() + "\n" + more;
    return writeFile(d.filePath("mosquitto.conf"), config);
}

bool MqttBroker::start()
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(program("mosquitto"), {"-c", QDir(m_dir).filePath("mosquitto.conf")});
    if (!m_process.waitForStarted(startTimeoutMs))
        return false;
    const QDeadlineTimer deadline(startTimeoutMs);
    while (!(takesConnections(port()) && takesConnections(tlsPort()))) {
        if (deadline.hasExpired() || m_process.waitForFinished(50)) {
            qWarning("mosquitto did not start");
            return false;
        }
    }
    return true;
}

void MqttBroker::pause()
{
    ::kill(pid_t(m_process.processId()), SIGSTOP);
}

void MqttBroker::resume()
{
    ::kill(pid_t(m_process.processId()), SIGCONT);
}

QString MqttBroker::passwordFile(const QByteArray &text) const
{
    QString path =
        QDir(m_dir).filePath(QStringLiteral("password-%1").arg(QString::fromLatin1(text.toHex())));
    // Written once, never again: a serve started before may be reading the file when the next
    // one is given it, and a rewrite (which truncates first) would hand the first an empty
    // password. Only its owner may read it from the start, as the README has it kept (serve
    // warns of one that others can read).
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        const bool written =
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
            file.write(text + '\n') == text.size() + 1;
        if (!written)
            qWarning("cannot write %s: %s", qPrintable(path), qPrintable(file.errorString()));
    }
    return path;
}

QString MqttBroker::caFile() const
{
    return QDir(m_dir).filePath(QStringLiteral("ca.pem"));
}

QString MqttBroker::otherCaFile() const
{
    return QDir(m_dir).filePath(QStringLiteral("other-ca.pem"));
}

MqttSubscriber::MqttSubscriber(Sink sink) : m_sink(std::move(sink))
{
    mosquitto_lib_init();
}

MqttSubscriber::~MqttSubscriber()
{
    if (m_client) {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, true);
        mosquitto_destroy(m_client);
    }
}

bool MqttSubscriber::start(int port, const QString &filter, int keepAliveS)
{
    m_filter = filter.toUtf8();
    m_client = mosquitto_new(nullptr, true, this);
    if (!m_client)
        return false;
    mosquitto_username_pw_set(m_client, MqttBroker::user, MqttBroker::password);
    mosquitto_connect_callback_set(m_client, onConnect);
    mosquitto_message_callback_set(m_client, onMessage);
    mosquitto_reconnect_delay_set(m_client, 1, 2, false);
    return mosquitto_connect(m_client, "127.0.0.1", port, keepAliveS) == MOSQ_ERR_SUCCESS &&
           mosquitto_loop_start(m_client) == MOSQ_ERR_SUCCESS;
}

bool MqttSubscriber::publish(const QString &topic, const QByteArray &payload, bool retain)
{
    return mosquitto_publish(m_client, nullptr, topic.toUtf8().constData(), int(payload.size()),
                             payload.constData(), 1, retain) == MOSQ_ERR_SUCCESS;
}

void MqttSubscriber::onConnect(mosquitto *client, void *self, int rc)
{
    if (rc == 0)
        mosquitto_subscribe(client, nullptr, static_cast<MqttSubscriber *>(self)->m_filter.constData(), 0);
}

void MqttSubscriber::onMessage(mosquitto *, void *self, const mosquitto_message *m)
{
    auto *s = static_cast<MqttSubscriber *>(self);
    Message message{m->topic, QByteArray(static_cast<const char *>(m->payload), m->payloadlen),
                    m->retain, QDateTime::currentMSecsSinceEpoch()};
    if (s->m_sink) {
        s->m_sink(message);
        return;
    }
    const std::lock_guard<std::mutex> lock(s->m_mutex);
    s->m_last[message.topic] = message.payload;
    ++s->m_counts[message.topic];
    s->m_messages.push_back(std::move(message));
}

QByteArray MqttSubscriber::last(const QString &topic) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_last.find(topic.toStdString());
    return it == m_last.end() ? QByteArray() : it->second;
}

int MqttSubscriber::count(const QString &topic) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_counts.find(topic.toStdString());
    return it == m_counts.end() ? 0 : it->second;
}

QVector<MqttSubscriber::Message> MqttSubscriber::messages() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // An array of the caller's own, not one that shares m_messages' data: the subscriber's
    // thread judges whether it may append in place by a plain read of that data's count, which
    // the caller's later copy (on its first change) would race with.
    return QVector<Message>(m_messages.cbegin(), m_messages.cend());
}

void MqttSubscriber::clear()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
    m_last.clear();
    m_counts.clear();
}
