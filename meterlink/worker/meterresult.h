// SPDX-License-Identifier: MIT
#pragma once

#include "registermap.h"

#include <QMetaType>
#include <QString>

// One value or one failure sent by a worker to the window.
// An ordinary result carries the unit id in i; a failure result is named result::error
// and carries its failure code in i.
struct MeterResult
{
    int i = 0;
    QString name;
    QString data;

    friend bool operator==(const MeterResult &a, const MeterResult &b)
    {
        return a.i == b.i && a.name == b.name && a.data == b.data;
    }
    friend bool operator!=(const MeterResult &a, const MeterResult &b) { return !(a == b); }
};

Q_DECLARE_METATYPE(MeterResult)

// The words that workers and windows share. Every sender and every receiver uses these, so
// that a misspelt name fails to build instead of being ignored.
namespace result {

// Failure codes, in i of a result named `error`.
inline constexpr int meterCode = 99;  // the meter did not answer (data noAnswer); in meterview
                                      // also the port that did not open (data otherFailure)
inline constexpr int dongleCode = 98; // the port did not open (screencfg)
inline constexpr int otherCode = 0;   // any other failure in the worker

// Data of a failure result.
inline constexpr char noAnswer[] = "1";     // the serial-number read got no valid answer
inline constexpr char otherFailure[] = "0"; // every other failure

// Names.
inline constexpr char error[] = "Error";
// Those of registers are the register map's.
inline constexpr auto &serial = regmap::serialName;
inline constexpr auto &autoScreens = regmap::autoScreensName; // the auto-screen count
inline constexpr auto &slotPrefix = regmap::slotNamePrefix;   // "BL1".."BL10": a slot's list index
inline constexpr char finished[] = "Finished";
inline constexpr char notRead[] = "NotRead"; // the settings read failed after the serial number

// The name of screen slot 1..10.
inline QString slotName(int slot)
{
    return QLatin1String(slotPrefix) + QString::number(slot);
}

// How a tool's worker reports a port that does not open, and so how its window reads code 99.
enum class PortFailure {
    // (meterCode, otherFailure): the window goes back to idle without a word, as it does
    // after every result with meterCode (meterview).
    SilentMeterCode,
    // (dongleCode, otherFailure): the window shows "Try Reinserting USB Dongle" (screencfg).
    DongleCode,
};

inline constexpr int portFailureCode(PortFailure style)
{
    return style == PortFailure::DongleCode ? dongleCode : meterCode;
}

} // namespace result
