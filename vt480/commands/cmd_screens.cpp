// SPDX-License-Identifier: MIT
// vt480 screens [set]: the meter's display set-up, and changing it.
#include "commands.h"

#include "rtuconnection.h"
#include "screens.h"
#include "signals.h"
#include "stopflag.h"
#include "textforms.h"

namespace vt480::cli {

namespace {

QByteArray listing(const ScreenSettings &s)
{
    QString out = QStringLiteral("count %1\n").arg(s.count);
    for (int i = 0; i < regmap::screenSlots; ++i) {
        const int code = s.codes[size_t(i)];
        const auto text = screenItemText(code);
        out += QStringLiteral("slot %1: %2 %3\n")
                   .arg(i + 1)
                   .arg(code)
                   .arg(text ? QLatin1Char('"') + *text + QLatin1Char('"')
                             : QStringLiteral("unknown"));
    }
    return out.toUtf8();
}

// A write refused: what to do about it, and what the meter now holds, since the count may
// have gone in before the table was refused. Through a network port, "illegal function" may
// come from a gateway that lets no one write rather than from the meter.
int refused(const QString &command, RtuConnection &link, int id, const Failure &fail,
            const ScreenSettings &held, const ScreenSettings &wanted)
{
    constexpr int illegalFunction = 1;
    if (link.isNetwork() && fail.exceptionCode == illegalFunction)
        message(QStringLiteral("meter not updated: the change was refused (%1): the gateway may "
                               "let no one write (vt480 serve needs --modbus-allow-write, or "
                               "modbus-allow-write: true on the line in its site file, for "
                               "it), or the meter refused it")
                    .arg(fail.what),
                command);
    else
        message(QStringLiteral("meter not updated: it refused the change (%1); ensure the SET key "
                               "on the meter is pressed, then try again")
                    .arg(fail.what),
                command);
    ScreenSettings back;
    if (Failure f = readScreens(link, id, back))
        return failed(command, QStringLiteral("what it holds now could not be read: %1").arg(f.what));
    writeOut(listing(back));
    return failed(command, screenChanges(held, wanted, back));
}

int writeAndCheck(const QString &command, RtuConnection &link, int id, std::optional<int> count,
                  const std::optional<std::array<int, regmap::screenSlots>> &codes,
                  const ScreenSettings &held, const ScreenSettings &wanted)
{
    if (Failure fail = writeScreens(link, id, count, codes)) {
        if (fail.kind == Failure::Kind::Refused)
            return refused(command, link, id, fail, held, wanted);
        return failed(command, QStringLiteral("writing the settings: %1").arg(fail.what));
    }
    ScreenSettings back;
    if (Failure fail = readScreens(link, id, back))
        return failed(command, QStringLiteral("reading the settings back: %1").arg(fail.what));
    const QStringList differences = screenDifferences(wanted, back);
    if (!differences.isEmpty()) {
        writeOut(listing(back));
        return failed(command, QStringLiteral("the meter kept other settings: %1; was the SET "
                                              "key pressed on the meter?")
                                   .arg(differences.join(QStringLiteral("; "))));
    }
    return writeOut(listing(back)) ? Ok : Failed;
}

// An item for slot `slot` (from 1). Slot 1 is never left blank, as the window refuses it
// ("Missing Parameter"); the other slots may be cleared, as the window writes a blank one as 0.
std::optional<Halt> itemCode(const CommandLine &cl, const QString &option, int slot,
                             const QString &item, std::optional<quint16> &code)
{
    code = screenItemCode(item);
    if (code)
        return std::nullopt;
    if (isBlankItem(item) && slot > 1) {
        code = blankScreenCode();
        return std::nullopt;
    }
    const QString what = isBlankItem(item)
                             ? QStringLiteral("item missing (slot 1 cannot be blank)")
                             : QStringLiteral("\"%1\" is not a screen item").arg(item);
    return cl.usageError(QStringLiteral("%1: %2; give one of %3").arg(option, what, acceptedItems()));
}

// What screens set is to change: every argument is checked before the port is touched.
std::optional<Halt> parseSettings(const CommandLine &cl, const QCommandLineOption &count,
                                  const QCommandLineOption &slotList,
                                  const QCommandLineOption &slot, ScreensOptions &options)
{
    const int slotCount = regmap::screenSlots;
    if (cl.isSet(count)) {
        const auto n = textforms::parseDecimal(cl.value(count));
        if (!n || *n < 1 || *n > slotCount)
            return cl.usageError(
                QStringLiteral("--count %1: give 1 to %2").arg(cl.value(count)).arg(slotCount));
        options.count = *n;
    }
    bool anySlot = false;
    if (cl.isSet(slotList)) {
        const QStringList items = cl.value(slotList).split(QLatin1Char(','));
        if (items.size() > slotCount)
            return cl.usageError(
                QStringLiteral("--slots: %1 items for %2 slots").arg(items.size()).arg(slotCount));
        for (int i = 0; i < items.size(); ++i) {
            if (auto halt = itemCode(cl, QStringLiteral("--slots item %1").arg(i + 1), i + 1,
                                     items[i], options.codes[size_t(i)]))
                return halt;
            anySlot = true;
        }
    }
    for (const QString &given : cl.values(slot)) {
        const int eq = given.indexOf(QLatin1Char('='));
        const auto k = textforms::parseDecimal(given.left(eq));
        if (eq < 0 || !k || *k < 1 || *k > slotCount)
            return cl.usageError(QStringLiteral("--slot %1: give K=ITEM with K from 1 to %2")
                                     .arg(given)
                                     .arg(slotCount));
        // Two items for one slot: which one was meant is not for us to guess.
        if (options.codes[size_t(*k - 1)])
            return cl.usageError(
                QStringLiteral("--slot %1: slot %2 is already given").arg(given).arg(*k));
        if (auto halt = itemCode(cl, QStringLiteral("--slot %1").arg(*k), *k, given.mid(eq + 1),
                                 options.codes[size_t(*k - 1)]))
            return halt;
        anySlot = true;
    }
    if (!options.count && !anySlot)
        return cl.usageError(QStringLiteral("set: nothing to set; give --count, --slots or --slot"));
    return std::nullopt;
}

} // namespace

Parsed<ScreensOptions> parseScreens(const QStringList &args)
{
    const int slotCount = regmap::screenSlots;
    CommandLine cl(QStringLiteral("screens"),
                   QStringLiteral("Shows the meter's auto-screen count and its %1 screen slots "
                                  "by item text and code. With set, changes the given ones and "
                                  "reads them back; nothing is written unless every argument is "
                                  "valid.\n\nScreen items, each given by its text (blanks "
                                  "around it and letter case aside) or by its code:\n%2")
                       .arg(slotCount)
                       .arg(acceptedItemTable()),
                   QStringLiteral("set"),
                   QStringLiteral("Change the settings given with --count, --slots and --slot."));
    cl.addLinkOptions(CommandLine::Ids::One);
    const QCommandLineOption count(QStringLiteral("count"),
                                   QStringLiteral("set: auto-screen count, 1 to %1.").arg(slotCount),
                                   QStringLiteral("N"));
    const QCommandLineOption slotList(
        QStringLiteral("slots"),
        QStringLiteral("set: items of slots 1, 2, ... separated by commas, each by its text or "
                       "its code."),
        QStringLiteral("LIST"));
    const QCommandLineOption slot(
        QStringLiteral("slot"),
        QStringLiteral("set: item of slot K (1 to %1), by its text or its code; repeatable.")
            .arg(slotCount),
        QStringLiteral("K=ITEM"));
    cl.addOption(count);
    cl.addOption(slotList);
    cl.addOption(slot, CommandLine::Repeat::Allowed);
    if (auto halt = cl.parse(args))
        return *halt;

    ScreensOptions options;
    options.set = cl.hasPositional();
    if (!options.set && (cl.isSet(count) || cl.isSet(slotList) || cl.isSet(slot)))
        return cl.usageError(QStringLiteral("--count, --slots and --slot go with screens set"));

    if (options.set) {
        if (auto halt = parseSettings(cl, count, slotList, slot, options))
            return *halt;
    }
    if (auto halt = cl.resolveLink(options.link))
        return *halt;
    return options;
}

int runScreens(const ScreensOptions &options)
{
    const QString command = QStringLiteral("screens");
    const int id = options.link.ids.first();
    RtuConnection link(options.link.port, options.link.baud, options.link.timing,
                       options.link.wiring);
    if (Failure fail = openLink(link, options.link.frameTrace()))
        return failed(command, fail.what);
    ScreenSettings held;
    if (Failure fail = readScreens(link, id, held))
        return failed(command, fail.what);
    if (!options.set)
        return writeOut(listing(held)) ? Ok : Failed;

    ScreenSettings wanted = held;
    bool anySlot = false;
    if (options.count)
        wanted.count = *options.count;
    for (size_t i = 0; i < options.codes.size(); ++i) {
        if (options.codes[i]) {
            wanted.codes[i] = *options.codes[i];
            anySlot = true;
        }
    }
    // The table goes whole: a blank slot 1 that the meter holds would be written back, which
    // the window refuses too.
    if (anySlot && regmap::screenIndexForCode(wanted.codes[0]).value_or(-1) == 0)
        return failed(command, QStringLiteral("slot 1 of the meter is blank, and the table is "
                                              "written whole; give its item with --slot 1=ITEM. "
                                              "Nothing was written."));
    // A write the user chose is never left half done: from the first write on, SIGINT and
    // SIGTERM wait for both writes and the read-back; then the process ends by the signal.
    StopFlag stop;
    if (const QString error = stop.setupError(); !error.isEmpty())
        return failed(command, error);
    SignalGuard signalGuard(stop);
    return writeAndCheck(command, link, id, options.count,
                         anySlot ? std::optional(wanted.codes) : std::nullopt, held, wanted);
}

} // namespace vt480::cli
