// SPDX-License-Identifier: MIT
#pragma once

#include "link.h"
#include "registermap.h"

#include <QDateTime>
#include <QString>

#include <array>
#include <functional>

class RtuConnection;

namespace vt480 {

// One measured quantity as the command line names it.
struct Quantity
{
    const char *key;   // field name in CSV and JSON
    const char *label; // name in the text form
    const char *unit;  // "" for the power factor
    regmap::Register reg;
};

constexpr std::array<Quantity, 10> quantities{{
    {"voltage_v", "voltage", "V", regmap::volts},
    {"current_a", "current", "A", regmap::amps},
    {"frequency_hz", "frequency", "Hz", regmap::freq},
    {"power_factor", "power factor", "", regmap::powerFactor},
    {"import_kwh", "import", "kWh", regmap::importEnergy},
    {"export_kwh", "export", "kWh", regmap::exportEnergy},
    {"total_kwh", "total", "kWh", regmap::totalEnergy},
    {"active_w", "active power", "W", regmap::activePower},
    {"reactive_var", "reactive power", "var", regmap::reactivePower},
    {"apparent_va", "apparent power", "VA", regmap::apparentPower},
}};

// One pass over one meter: values only; the formats turn it into text.
struct Record
{
    QDateTime time; // UTC, when the pass began
    int unitId = 0;
    qint32 serial = 0;
    std::array<float, quantities.size()> values{};
};

// The serial number and the ten readings, in that order, on an open connection. `stop` is
// asked between exchanges; when it says yes the pass ends with a Stopped failure.
Failure readRecord(RtuConnection &link, int unitId, Record &out, const StopCheck &stop = {});

} // namespace vt480
