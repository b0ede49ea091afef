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
// An item given on the command line, by its exact text or by the code written for it.
std::optional<quint16> screenItemCode(const QString &item);
// The accepted item texts, quoted, for messages.
QString acceptedItems();

Failure readScreens(RtuConnection &link, int unitId, ScreenSettings &out);
// Writes the count (when given) and then the table (when given), as the window does.
Failure writeScreens(RtuConnection &link, int unitId, std::optional<int> count,
                     const std::optional<std::array<int, regmap::screenSlots>> &codes);

// The slots and count where `held` differs from `wanted`, for a message; empty when the
// meter holds what was written. Codes read as the same item count as the same.
QStringList screenDifferences(const ScreenSettings &wanted, const ScreenSettings &held);

} // namespace vt480
