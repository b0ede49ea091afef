// SPDX-License-Identifier: MIT
#include "cli.h"

#include "formats.h"
#include "poller.h"

#include "portaddress.h"
#include "portdiscovery.h"
#include "textforms.h"

#include <QFile>

#include <cstdio>

namespace vt480::cli {

namespace {

// "1200, 2400, 4800, 9600 (default) or 19200": the choice in --baud's description.
QString baudChoice()
{
    QStringList rates;
    for (int b : linefacts::baudRates)
        rates << (b == linefacts::defaultBaud ? QStringLiteral("%1 (default)").arg(b)
                                              : QString::number(b));
    const QString last = rates.takeLast();
    return rates.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

} // namespace

QString baudRateList()
{
    return linefacts::baudRateTexts().join(QStringLiteral(", "));
}

int report(const Halt &halt)
{
    if (halt.status == Ok)
        return writeOut(halt.text) ? Ok : Failed;
    std::fputs(halt.text.constData(), stderr);
    std::fflush(stderr);
    return halt.status;
}

QByteArray messageText(const QString &text, const QString &command)
{
    const QString who = command.isEmpty() ? QStringLiteral("vt480")
                                          : QStringLiteral("vt480 ") + command;
    return (who + QStringLiteral(": ") + text + QLatin1Char('\n')).toLocal8Bit();
}

void message(const QString &text, const QString &command)
{
    std::fputs(messageText(text, command).constData(), stderr);
    std::fflush(stderr);
}

int failed(const QString &command, const QString &text)
{
    message(text, command);
    return Failed;
}

bool writeOut(const QByteArray &data)
{
    static QFile out;
    if ((out.isOpen() || out.open(1, QIODevice::WriteOnly | QIODevice::Unbuffered)) &&
        out.write(data) == data.size())
        return true;
    message(QStringLiteral("cannot write to standard output: %1").arg(out.errorString()));
    return false;
}

FrameTrace stderrTrace()
{
    return [](const FrameEvent &event) {
        std::fprintf(stderr, "%s\n", qPrintable(frametrace::line(event)));
        std::fflush(stderr);
    };
}

std::optional<QVector<int>> parseIdList(const QString &text)
{
    QVector<int> ids;
    const QStringList parts = text.split(QLatin1Char(','));
    for (const QString &part : parts) {
        const int dash = part.indexOf(QLatin1Char('-'), 1);
        const auto first = textforms::parseUnitId(dash < 0 ? part : part.left(dash));
        const auto last = dash < 0 ? first : textforms::parseUnitId(part.mid(dash + 1));
        if (!first || !last || *last < *first)
            return std::nullopt;
        for (int id = *first; id <= *last; ++id) {
            if (ids.contains(id))
                return std::nullopt;
            ids << id;
        }
    }
    return ids;
}

CommandLine::CommandLine(QString command, const QString &description, const QString &positional,
                         const QString &positionalDescription)
    : m_command(std::move(command)), m_positional(positional)
{
    m_parser.setApplicationDescription(description);
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    m_parser.addOption(m_help);
    if (!positional.isEmpty())
        m_parser.addPositionalArgument(positional, positionalDescription,
                                       QStringLiteral("[%1]").arg(positional));
}

void CommandLine::addOption(const QCommandLineOption &option, Repeat repeat)
{
    m_parser.addOption(option);
    m_names << option.names().constLast();
    if (option.valueName().isEmpty())
        m_flags << option.names().constLast();
    if (repeat == Repeat::Refused)
        m_once << option;
}

void CommandLine::addLinkOptions(Ids ids, bool baud)
{
    m_ids = ids;
    addOption(m_port);
    m_hasBaud = baud;
    if (baud) {
        m_baud.setDescription(QStringLiteral("Baud rate: %1.").arg(baudChoice()));
        addOption(m_baud);
    }
    if (ids != Ids::None) {
        m_id.setDescription(ids == Ids::Many
                                ? QStringLiteral("Modbus ids, %1 to %2: one (default 1), or a "
                                                 "list such as 1,2,7 for several meters on one "
                                                 "line.")
                                      .arg(textforms::minUnitId)
                                      .arg(textforms::maxUnitId)
                                : QStringLiteral("Modbus id, %1 (default) to %2.")
                                      .arg(textforms::minUnitId)
                                      .arg(textforms::maxUnitId));
        addOption(m_id);
    }
    addOption(m_timeout);
    addOption(m_gap);
    addOption(m_rs485);
    addOption(m_rs485Rts);
    addOption(m_rs485Before);
    addOption(m_rs485After);
    addTraceOption();
}

void CommandLine::addTraceOption()
{
    if (m_hasTrace)
        return;
    m_hasTrace = true;
    addOption(m_trace);
}

std::optional<Halt> CommandLine::parse(const QStringList &args)
{
    QStringList all{QStringLiteral("vt480")};
    all += args;
    if (!m_parser.parse(all))
        return usageError(m_parser.errorText());
    if (m_parser.isSet(m_help)) {
        QString help = m_parser.helpText();
        // The parser names the program by its path and puts [options] first.
        const int end = help.indexOf(QLatin1Char('\n'));
        const int options = help.indexOf(QLatin1String("[options]"));
        help.replace(0, options < 0 ? end : options,
                     QStringLiteral("Usage: vt480 %1 ").arg(m_command));
        return Halt{Ok, help.toUtf8()};
    }
    if (auto halt = refuseRepeats())
        return halt;
    // Only the command's own word, once and first: anything else is a mistake.
    const QStringList given = m_parser.positionalArguments();
    const int allowed = !m_positional.isEmpty() && given.value(0) == m_positional ? 1 : 0;
    if (given.size() > allowed)
        return usageError(QStringLiteral("unexpected argument %1").arg(given[allowed]));
    return std::nullopt;
}

// A second --port (or any option given twice) would silently replace the first: a mistake
// that must not pass, as the one taken may not be the one meant.
std::optional<Halt> CommandLine::refuseRepeats() const
{
    const QStringList given = m_parser.optionNames();
    for (const QCommandLineOption &option : m_once) {
        int times = 0;
        for (const QString &name : given)
            times += option.names().contains(name) ? 1 : 0;
        if (times > 1)
            return usageError(QStringLiteral("--%1 given %2 times; give it once")
                                  .arg(option.names().constLast())
                                  .arg(times));
    }
    return std::nullopt;
}

std::optional<Halt> CommandLine::resolveLink(LinkOptions &link) const
{
    link.trace = m_hasTrace && m_parser.isSet(m_trace);
    if (m_hasBaud) {
        const auto b = textforms::parseDecimal(m_parser.value(m_baud));
        if (!b || !linefacts::isBaudRate(*b))
            return usageError(QStringLiteral("--baud %1: not one of %2")
                                  .arg(m_parser.value(m_baud), baudRateList()));
        link.baud = *b;
    }

    if (m_ids != Ids::None) {
        const QString text = m_parser.value(m_id);
        std::optional<QVector<int>> list;
        if (m_ids == Ids::Many)
            list = parseIdList(text);
        else if (const auto one = textforms::parseUnitId(text))
            list = QVector<int>{*one};
        if (!list || list->isEmpty())
            return usageError(
                QStringLiteral("--id %1: %2")
                    .arg(text, (m_ids == Ids::Many
                                    ? QStringLiteral("give ids from %1 to %2, such as 1 or 1,2,7, "
                                                     "each once")
                                    : QStringLiteral("give one id from %1 to %2"))
                                   .arg(textforms::minUnitId)
                                   .arg(textforms::maxUnitId)));
        link.ids = *list;
    }

    if (auto halt = parseTiming(link.timing))
        return halt;
    if (auto halt = parseWiring(link.wiring))
        return halt;
    if (m_parser.isSet(m_port)) {
        link.port = m_parser.value(m_port);
        if (link.port.isEmpty())
            return usageError(QStringLiteral("--port: empty port name"));
        return checkPort(link);
    }
    return choosePort(link);
}

std::optional<Halt> CommandLine::checkPort(const LinkOptions &link) const
{
    QString why;
    const auto address = PortAddress::parse(link.port, &why);
    if (!address)
        return usageError(QStringLiteral("--port %1: %2").arg(link.port, why));
    // By name, so that scan's own list of rates is refused as well. Behind RTU over TCP there
    // is a serial line whose rate sets the silence between frames: --baud gives it (the server
    // sets the line itself), for the commands whose --baud is one rate.
    const QString baud = QStringLiteral("baud");
    const bool lineBehind = address->kind == PortAddress::Kind::RtuOverTcp && m_hasBaud;
    if (address->isNetwork() && !lineBehind && m_parser.isSet(baud))
        return usageError(QStringLiteral("--baud %1: %2 has no baud rate; the gateway's serial "
                                         "side sets it")
                              .arg(m_parser.value(baud), link.port));
    if (address->isNetwork() && link.wiring.direction != Rs485Wiring::Direction::Adapter)
        return usageError(QStringLiteral("--rs485 %1: %2 is a network line: the serial server "
                                         "switches its RS-485 side itself; set the direction "
                                         "there and give no --rs485")
                              .arg(rs485::word(link.wiring.direction), link.port));
    return std::nullopt;
}

namespace {

// Milliseconds from `least` to `most`, as decimal text.
std::optional<int> parseMs(const QString &text, int least, int most)
{
    const auto ms = textforms::parseDecimal(text);
    if (!ms || *ms < least || *ms > most)
        return std::nullopt;
    return ms;
}

} // namespace

std::optional<Halt> CommandLine::parseTiming(LineTiming &timing) const
{
    constexpr int longestTimeoutMs = 60000;
    constexpr int longestGapMs = 10000;
    if (m_parser.isSet(m_timeout)) {
        const auto ms = parseMs(m_parser.value(m_timeout), 1, longestTimeoutMs);
        if (!ms)
            return usageError(QStringLiteral("--timeout %1: give milliseconds from 1 to %2")
                                  .arg(m_parser.value(m_timeout))
                                  .arg(longestTimeoutMs));
        timing.timeoutMs = *ms;
    }
    const auto gap = parseMs(m_parser.value(m_gap), 0, longestGapMs);
    if (!gap)
        return usageError(QStringLiteral("--gap %1: give milliseconds from 0 to %2")
                              .arg(m_parser.value(m_gap))
                              .arg(longestGapMs));
    timing.gapMs = *gap;
    return std::nullopt;
}

std::optional<Halt> CommandLine::parseWiring(Rs485Wiring &wiring) const
{
    const auto direction = rs485::parseDirection(m_parser.value(m_rs485));
    if (!direction)
        return usageError(QStringLiteral("--rs485 %1: give none, kernel or rts")
                              .arg(m_parser.value(m_rs485)));
    const auto rtsOnSend = rs485::parseRtsOnSend(m_parser.value(m_rs485Rts));
    if (!rtsOnSend)
        return usageError(QStringLiteral("--rs485-rts %1: give on-send or after-send")
                              .arg(m_parser.value(m_rs485Rts)));
    int delays[2] = {};
    const QCommandLineOption *delayOptions[2] = {&m_rs485Before, &m_rs485After};
    for (int i = 0; i < 2; ++i) {
        const auto ms = parseMs(m_parser.value(*delayOptions[i]), 0, rs485::longestDelayMs);
        if (!ms)
            return usageError(QStringLiteral("--%1 %2: give milliseconds from 0 to %3")
                                  .arg(delayOptions[i]->names().constFirst(),
                                       m_parser.value(*delayOptions[i]))
                                  .arg(rs485::longestDelayMs));
        delays[i] = *ms;
    }
    // The level and delays mean something only with a direction to drive.
    if (*direction == Rs485Wiring::Direction::Adapter) {
        for (const auto *o : {&m_rs485Rts, &m_rs485Before, &m_rs485After}) {
            if (m_parser.isSet(*o))
                return usageError(QStringLiteral("--%1: give --rs485 kernel or rts with it")
                                      .arg(o->names().constFirst()));
        }
    }
    wiring = {*direction, *rtsOnSend, delays[0], delays[1]};
    return std::nullopt;
}

std::optional<Halt> CommandLine::choosePort(LinkOptions &link) const
{
    QStringList usb;
    try {
        usb = gc::usbPorts();
    } catch (const std::exception &e) {
        return failure(QStringLiteral("cannot list the serial ports: %1; give one with --port")
                           .arg(QString::fromLocal8Bit(e.what())));
    }
    if (usb.size() == 1) {
        link.port = usb.first();
        return std::nullopt;
    }
    if (usb.isEmpty()) {
        QStringList others;
        try {
            for (const PortInfo &p : gc::allPorts())
                others << p.deviceName;
        } catch (const std::exception &) {
            // Only a hint; the failure below is the same without it.
        }
        others.sort();
        return failure(QStringLiteral("no USB serial port found (other serial ports: %1); plug "
                                      "in the dongle, or give the port with --port")
                           .arg(others.isEmpty() ? QStringLiteral("none")
                                                 : others.join(QStringLiteral(", "))));
    }
    return usageError(QStringLiteral("several USB serial ports: %1; choose one with --port")
                          .arg(usb.join(QStringLiteral(", "))));
}

Halt CommandLine::usageError(const QString &text) const
{
    return Halt{UsageError,
                messageText(text + QStringLiteral("\n(see vt480 %1 --help)").arg(m_command),
                            m_command),
                text};
}

Halt CommandLine::failure(const QString &text) const
{
    return Halt{Failed, messageText(text, m_command), text};
}

QStringList CommandLine::optionNames() const
{
    return m_names;
}

} // namespace vt480::cli
