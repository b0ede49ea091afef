// SPDX-License-Identifier: MIT
#pragma once

// meterlink: what every tool knows of the meter, whatever it talks through: this register map,
// the decoding of register words, the texts of values, the machine's serial ports and the
// line's baud rates. Nothing here opens a port.

#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// The meter's registers as the tools use them, and the screen code table of its display set-up.
namespace regmap {

struct Register
{
    quint16 address;
    int words;
    const char *resultName; // the name under which a worker sends its value to the window
};

// The result names that the worker's own results share (result:: in meterresult.h).
inline constexpr char serialName[] = "Serial";
inline constexpr char autoScreensName[] = "AL1";
inline constexpr char slotNamePrefix[] = "BL"; // "BL1".."BL10": one per screen slot

// Measurements, read with function 04, two words each.
constexpr Register volts{0x0010, 2, "Volts"};
constexpr Register freq{0x004E, 2, "Freq"};
constexpr Register amps{0x0052, 2, "Amps"};
constexpr Register activePower{0x0092, 2, "Act"};
constexpr Register apparentPower{0x00D2, 2, "Appar"};
constexpr Register reactivePower{0x0112, 2, "React"};
constexpr Register powerFactor{0x0152, 2, "PF"};
constexpr Register totalEnergy{0x0700, 2, "kwh3"};
constexpr Register importEnergy{0x0800, 2, "kwh"};
constexpr Register exportEnergy{0x0900, 2, "kwh2"};

// Display set-up: read with 04 and written with 16 at the same addresses.
constexpr Register screenTable{0xFE00, 10, slotNamePrefix};
constexpr Register serialNumber{0xFF00, 2, serialName};
constexpr Register autoScreenCount{0xFF12, 1, autoScreensName};

constexpr int screenSlots = 10;

// In list order: an entry's position is its index in a slot's drop-down list.
struct ScreenEntry
{
    const char *text; // item text, exact
    quint16 written;  // code written for this entry
    int readCodes[2]; // codes read as this entry; -1 where there is no second one
};

constexpr std::array<ScreenEntry, 9> screenCodes{{
    {"", 0, {0, 1382}},
    {"Import - kWh", 2048, {2048, 352}},
    {"Export- kWh", 2304, {2304, 358}},
    {"Total - kWh", 1792, {1792, -1}},
    {"Active - Watts", 8, {8, -1}},
    {"Voltage", 2, {2, -1}},
    {"Amps", 6, {6, -1}},
    {"Frequency - Hz", 4, {4, -1}},
    {"Power Factor", 14, {14, -1}},
}};

// Read side: a screen code from the meter to the list index, or nothing for a code
// that the table does not list.
std::optional<int> screenIndexForCode(int code);

// Write side: an item text to the code written for it, by exact comparison; the empty
// text (a list without a current item) is 0. Nothing for a text that is not an item.
std::optional<quint16> screenCodeForText(const QString &text);

// The nine item texts in index order.
QStringList screenItemTexts();

} // namespace regmap
