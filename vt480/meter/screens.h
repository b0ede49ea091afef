// SPDX-License-Identifier: MIT
#pragma once

#include "link.h"

#include <QString>
#include <QStringList>

#include <array>
#include <optional>

class RtuConnection;

namespace vt480 {

// The meter's display set-up as it holds it: the raw codes, so that a code the screen code
// table does not list survives a read and write unchanged.
struct ScreenSettings
{
    int count = 0;
    std::array<int, regmap::screenSlots> codes{};
    friend bool operator==(const ScreenSettings &a, const ScreenSettings &b)
    {
        return a.count == b.count && a.codes == b.codes;
    }
};

// The item text of a code read from the meter; nothing for a code the table does not list.
std::optional<QString> screenItemText(int code);
// An item given on the command line: its text, with blanks around it and letter case aside
// ("amps" is "Amps"), or the code written for it. Nothing for the blank item, which a slot is
// never set to, and for anything that is not an item.
std::optional<quint16> screenItemCode(const QString &item);
// The code written for a blank slot (slots 2 to 10 may be cleared).
quint16 blankScreenCode();
// Whether `item` names the blank item: nothing but blanks, or its code 0.
bool isBlankItem(const QString &item);
// The items that can be set, quoted with their codes, for messages.
QString acceptedItems();
// The same as an indented table, one item a line: code, then the quoted text; no line end
// after the last.
QString acceptedItemTable();

Failure readScreens(RtuConnection &link, int unitId, ScreenSettings &out);
// Writes the count (when given) and then the table (when given), as the window does.
Failure writeScreens(RtuConnection &link, int unitId, std::optional<int> count,
                     const std::optional<std::array<int, regmap::screenSlots>> &codes);

// The slots and count where `held` differs from `wanted`, for a message; empty when the
// meter holds what was written. Codes read as the same item count as the same.
QStringList screenDifferences(const ScreenSettings &wanted, const ScreenSettings &held);

// After a write the meter refused: of the settings that were to change from `before` to
// `wanted`, which ones `after` holds and which not, for a message.
QString screenChanges(const ScreenSettings &before, const ScreenSettings &wanted,
                      const ScreenSettings &after);

} // namespace vt480
