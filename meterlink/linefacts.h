// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

#include <array>

// The baud rates a meter can be set to, for every list and message that names them.
namespace linefacts {

inline constexpr std::array<int, 5> baudRates{1200, 2400, 4800, 9600, 19200};
// The meter's own default, and the one the tools start with.
inline constexpr int defaultBaud = 9600;

inline bool isBaudRate(int baud)
{
    for (int b : baudRates) {
        if (b == baud)
            return true;
    }
    return false;
}

// As decimal texts, slowest first: the windows' choice of rates.
inline QStringList baudRateTexts()
{
    QStringList texts;
    for (int b : baudRates)
        texts << QString::number(b);
    return texts;
}

} // namespace linefacts
