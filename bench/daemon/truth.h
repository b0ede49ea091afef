// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QVector>
#include <QtGlobal>

#include <array>
#include <functional>
#include <mutex>
#include <vector>

class SimMeter;

namespace soak {

// Wall-clock milliseconds since the epoch: the clock of serve's time stamps.
using Ms = qint64;
Ms wallMs();
QString clockText(Ms ms); // local HH:mm:ss, for the report

// A reading of the meter as the bench sets it. Written out here, not taken from vt480's
// register map, so that a wrong address or name on either side shows up as a wrong value.
struct Quantity
{
    const char *key;    // in /readings.json and the MQTT state
    const char *metric; // on /metrics
    quint16 address;
    bool energy; // kWh at the meter, joules on /metrics
    // The value of meter k in generation g: base + k * perMeter + (g % cycle) * step. Steps of
    // 1/8 or coarser (1/128 for the power factor) keep each value's decimal short and exact.
    float base;
    float perMeter;
    float step;
    int cycle;
};

constexpr quint16 serialAddress = 0xFF00;

constexpr std::array<Quantity, 10> quantities{{
    {"voltage_v", "vt480_voltage_volts", 0x0010, false, 220.0f, 8.0f, 0.125f, 64},
    {"current_a", "vt480_current_amperes", 0x0052, false, 2.0f, 8.0f, 0.125f, 64},
    {"frequency_hz", "vt480_frequency_hertz", 0x004E, false, 49.0f, 0.5f, 0.125f, 4},
    {"power_factor", "vt480_power_factor_ratio", 0x0152, false, 0.5f, 0.125f, 0.0078125f, 16},
    {"import_kwh", "vt480_import_energy_joules_total", 0x0800, true, 1000.0f, 1000.0f, 0.125f, 1 << 20},
    {"export_kwh", "vt480_export_energy_joules_total", 0x0900, true, 100.0f, 100.0f, 0.125f, 1 << 20},
    {"total_kwh", "vt480_total_energy_joules_total", 0x0700, true, 5000.0f, 1000.0f, 0.25f, 1 << 20},
    {"active_w", "vt480_active_power_watts", 0x0092, false, 500.0f, 500.0f, 0.5f, 512},
    {"reactive_var", "vt480_reactive_power_volt_amperes_reactive", 0x0112, false, 100.0f, 64.0f, 0.125f, 512},
    {"apparent_va", "vt480_apparent_power_volt_amperes", 0x00D2, false, 600.0f, 500.0f, 0.5f, 512},
}};

// The meters on the line and what they hold: fixed serial numbers, and readings that all
// change at once, one generation after another, at moments recorded here.
class MeterTruth
{
public:
    explicit MeterTruth(QVector<int> ids);

    const QVector<int> &ids() const { return m_ids; }
    int count() const { return int(m_ids.size()); }
    int indexOf(int unitId) const;         // -1: no meter of ours
    int indexOfSerial(qint32 serial) const; // -1: no meter of ours
    static qint32 serial(int unitId) { return 48200000 + unitId; }
    static float value(int k, int q, int generation);

    // Sets every meter's serial number and the readings of the current generation (on a line
    // just plugged in); a line holds only its own meters, and takes only theirs.
    void fill(SimMeter &sim) const;
    // The readings of `generation` set in `sim`.
    void set(SimMeter &sim, int generation) const;
    // The next generation, set by `setAll` on every line there is (none while a dongle is
    // out), and when its setting began and ended.
    void advance(const std::function<void(int generation)> &setAll);
    int generation() const;

    // Whether `matches` holds for the value of quantity q of meter k in a generation that the
    // meter may have held at some moment within [from, to]: from the start of its setting to
    // the end of the next one's.
    template<class Matches>
    bool plausible(int k, int q, Matches matches, Ms from, Ms to) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Newest first; the older ones were gone before.
        for (size_t g = m_generations.size(); g-- > 0;) {
            if (g + 1 < m_generations.size() && m_generations[g + 1].ended < from - slackMs)
                return false;
            if (m_generations[g].began <= to + slackMs && matches(value(k, q, int(g))))
                return true;
        }
        return false;
    }

private:
    // Serve's time stamps are whole milliseconds of another clock reading.
    static constexpr Ms slackMs = 2;

    struct Generation
    {
        Ms began = 0;
        Ms ended = 0;
    };

    const QVector<int> m_ids;
    mutable std::mutex m_mutex;
    std::vector<Generation> m_generations;
};

} // namespace soak
