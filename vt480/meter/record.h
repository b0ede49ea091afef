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

// One measured quantity: how the command line names it and how the exporter exports it.
struct Quantity
{
    const char *key;   // field name in CSV and JSON
    const char *label; // name in the text form
    const char *unit;  // "" for the power factor
    regmap::Register reg;
    const char *metric; // Prometheus name, in base units
    const char *help;
    double toBase;      // metric value = reading * toBase
    bool counter;       // only grows (the energies); otherwise a gauge
    const char *sensorClass; // Home Assistant's device class
    const char *sensorName;  // the name Home Assistant shows
    // Decimals to show: what the meter's resolution makes meaningful (the status page and Home
    // Assistant's suggested_display_precision).
    int decimals;
};

// The meter counts energy in kWh; the exporter gives joules. The product of a float32 and
// 3.6e6 is exact in a double, so dividing by it gives the meter's value back.
constexpr double joulesPerKwh = 3.6e6;

constexpr std::array<Quantity, 10> quantities{{
    {"voltage_v", "voltage", "V", regmap::volts, "vt480_voltage_volts", "Voltage, in volts.", 1,
     false, "voltage", "Voltage", 1},
    {"current_a", "current", "A", regmap::amps, "vt480_current_amperes",
     "Current, in amperes.", 1, false, "current", "Current", 2},
    {"frequency_hz", "frequency", "Hz", regmap::freq, "vt480_frequency_hertz",
     "Line frequency, in hertz.", 1, false, "frequency", "Frequency", 2},
    {"power_factor", "power factor", "", regmap::powerFactor, "vt480_power_factor_ratio",
     "Power factor, from -1 to 1.", 1, false, "power_factor", "Power factor", 2},
    {"import_kwh", "import", "kWh", regmap::importEnergy, "vt480_import_energy_joules_total",
     "Imported energy as the meter counts it, in joules (kWh times 3.6e6).", joulesPerKwh, true,
     "energy", "Imported energy", 2},
    {"export_kwh", "export", "kWh", regmap::exportEnergy, "vt480_export_energy_joules_total",
     "Exported energy as the meter counts it, in joules (kWh times 3.6e6).", joulesPerKwh, true,
     "energy", "Exported energy", 2},
    {"total_kwh", "total", "kWh", regmap::totalEnergy, "vt480_total_energy_joules_total",
     "Total energy as the meter counts it, in joules (kWh times 3.6e6).", joulesPerKwh, true,
     "energy", "Total energy", 2},
    {"active_w", "active power", "W", regmap::activePower, "vt480_active_power_watts",
     "Active power, in watts.", 1, false, "power", "Active power", 0},
    {"reactive_var", "reactive power", "var", regmap::reactivePower,
     "vt480_reactive_power_volt_amperes_reactive", "Reactive power, in var.", 1, false, "reactive_power",
     "Reactive power", 0},
    {"apparent_va", "apparent power", "VA", regmap::apparentPower,
     "vt480_apparent_power_volt_amperes", "Apparent power, in VA.", 1, false, "apparent_power",
     "Apparent power", 0},
}};

// One pass over one meter: values only; the formats turn it into text.
struct Record
{
    QDateTime time; // UTC, when the pass began
    int unitId = 0;
    qint32 serial = 0;
    std::array<float, quantities.size()> values{};
    // When each reading was read: the pass's time, or an earlier pass's for a reading that this
    // pass left out (its value is that pass's too).
    std::array<QDateTime, quantities.size()> readAt{};
};

// Which registers a pass reads; what it leaves out it takes from the meter's previous record.
struct ReadPlan
{
    bool serial = true;
    std::array<bool, quantities.size()> readings = everyReading();

    static constexpr std::array<bool, quantities.size()> everyReading()
    {
        std::array<bool, quantities.size()> all{};
        for (bool &b : all)
            b = true;
        return all;
    }
};

// The serial number and the ten readings, in that order, on an open connection. `stop` is
// asked between exchanges; when it says yes the pass ends with a Stopped failure. `observer`
// learns of each exchange.
Failure readRecord(RtuConnection &link, int unitId, Record &out, const StopCheck &stop = {},
                   const ExchangeObserver &observer = {});

// One register of the meter read into `words`, as readRegister() does it.
using RegisterRead = std::function<Failure(const regmap::Register &reg, QVector<quint16> &words)>;
// The same pass, each exchange made by `read`: on a shared line, each in a turn of its own.
// With `previous`, the meter's last record, only what `plan` names is read; the rest is
// previous's, with its times.
Failure readRecord(const RegisterRead &read, int unitId, Record &out, const StopCheck &stop = {},
                   const ReadPlan &plan = {}, const Record *previous = nullptr);

} // namespace vt480
