// SPDX-License-Identifier: MIT
#include "screens.h"

#include "linkerror.h"
#include "registerdecoder.h"
#include "rtuconnection.h"
#include "textforms.h"

namespace vt480 {

namespace {

Failure write(RtuConnection &link, int unitId, quint16 address, const QVector<quint16> &values)
{
    try {
        const RegisterReply reply = link.writeMultipleRegisters(address, values, unitId);
        if (reply.failed()) {
            QString what = replyFailureText(reply, unitId, link.lineText(), address);
            return reply.outcome() == RegisterReply::Outcome::Exception
                       ? Failure::refused(std::move(what), reply.exceptionCode())
                       : Failure::meter(std::move(what));
        }
        return {};
    } catch (const LinkError &e) {
        return Failure::port(QString::fromStdString(e.what()), Failure::PortCause::Failed,
                             e.osError());
    }
}

QString slotText(int code)
{
    const auto text = screenItemText(code);
    return text ? QStringLiteral("\"%1\" (%2)").arg(*text).arg(code)
                : QStringLiteral("unknown (%1)").arg(code);
}

bool sameItem(int a, int b)
{
    const auto index = regmap::screenIndexForCode(a);
    return a == b || (index && index == regmap::screenIndexForCode(b));
}

// Every entry but the blank one (the empty text) can be set.
bool settable(const regmap::ScreenEntry &e)
{
    return e.text[0] != '\0';
}

// The blank entry heads the list, as in a slot's drop-down list.
constexpr quint16 blankCode = regmap::screenCodes[0].written;

} // namespace

std::optional<QString> screenItemText(int code)
{
    const auto index = regmap::screenIndexForCode(code);
    if (!index)
        return std::nullopt;
    return regmap::screenItemTexts().value(*index);
}

std::optional<quint16> screenItemCode(const QString &item)
{
    // No two items differ only in letter case, so forgiving it cannot pick the wrong one.
    const QString text = item.trimmed();
    const auto number = textforms::parseDecimal(text);
    for (const auto &e : regmap::screenCodes) {
        if (!settable(e))
            continue;
        // A written code: only the codes the table writes, not the alternatives it reads.
        if (text.compare(QLatin1String(e.text), Qt::CaseInsensitive) == 0 ||
            (number && *number == e.written))
            return e.written;
    }
    return std::nullopt;
}

quint16 blankScreenCode()
{
    return blankCode;
}

bool isBlankItem(const QString &item)
{
    const QString text = item.trimmed();
    return text.isEmpty() || textforms::parseDecimal(text) == blankCode;
}

QString acceptedItems()
{
    QStringList items;
    for (const auto &e : regmap::screenCodes) {
        if (settable(e))
            items << QStringLiteral("\"%1\" (%2)").arg(QLatin1String(e.text)).arg(e.written);
    }
    return items.join(QStringLiteral(", "));
}

QString acceptedItemTable()
{
    QStringList lines;
    for (const auto &e : regmap::screenCodes) {
        if (settable(e))
            lines << QStringLiteral("  %1  \"%2\"").arg(e.written, 4).arg(QLatin1String(e.text));
    }
    return lines.join(QLatin1Char('\n'));
}

Failure readScreens(RtuConnection &link, int unitId, ScreenSettings &out)
{
    QVector<quint16> words;
    if (Failure f = readRegister(link, unitId, regmap::autoScreenCount, words))
        return f;
    ScreenSettings s;
    s.count = RegisterDecoder(words).nextInt16();
    if (Failure f = readRegister(link, unitId, regmap::screenTable, words))
        return f;
    RegisterDecoder table(words);
    for (int &code : s.codes)
        code = table.nextInt16();
    out = s;
    return {};
}

Failure writeScreens(RtuConnection &link, int unitId, std::optional<int> count,
                     const std::optional<std::array<int, regmap::screenSlots>> &codes)
{
    if (count) {
        if (Failure f = write(link, unitId, regmap::autoScreenCount.address, {quint16(*count)}))
            return f;
    }
    if (codes) {
        QVector<quint16> values;
        for (int code : *codes)
            values << quint16(code);
        if (Failure f = write(link, unitId, regmap::screenTable.address, values))
            return f;
    }
    return {};
}

QStringList screenDifferences(const ScreenSettings &wanted, const ScreenSettings &held)
{
    QStringList out;
    if (wanted.count != held.count)
        out << QStringLiteral("count %1 instead of %2").arg(held.count).arg(wanted.count);
    for (int i = 0; i < regmap::screenSlots; ++i) {
        const int w = wanted.codes[size_t(i)];
        const int h = held.codes[size_t(i)];
        if (!sameItem(w, h))
            out << QStringLiteral("slot %1 %2 instead of %3").arg(i + 1).arg(slotText(h), slotText(w));
    }
    return out;
}

QString screenChanges(const ScreenSettings &before, const ScreenSettings &wanted,
                      const ScreenSettings &after)
{
    QStringList out;
    const auto still = [](bool same) {
        return same ? QStringLiteral("still") : QStringLiteral("now");
    };
    if (wanted.count != before.count) {
        out << (after.count == wanted.count
                    ? QStringLiteral("count changed to %1").arg(after.count)
                    : QStringLiteral("count not changed: %1 %2, not %3")
                          .arg(still(after.count == before.count))
                          .arg(after.count)
                          .arg(wanted.count));
    }
    for (int i = 0; i < regmap::screenSlots; ++i) {
        const int b = before.codes[size_t(i)];
        const int w = wanted.codes[size_t(i)];
        const int a = after.codes[size_t(i)];
        if (sameItem(w, b))
            continue;
        out << (sameItem(w, a) ? QStringLiteral("slot %1 changed to %2").arg(i + 1).arg(slotText(a))
                               : QStringLiteral("slot %1 not changed: %2 %3, not %4")
                                     .arg(i + 1)
                                     .arg(still(sameItem(a, b)), slotText(a), slotText(w)));
    }
    return out.isEmpty() ? QStringLiteral("the meter holds what it held")
                         : out.join(QStringLiteral("; "));
}

} // namespace vt480
