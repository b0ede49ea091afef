// SPDX-License-Identifier: MIT
#include "judge.h"

#include <QDateTime>

#include <charconv>
#include <cmath>
#include <cstring>

namespace soak {

namespace {

constexpr double joulesPerKwh = 3.6e6;
constexpr Ms firstShownKeptMs = Ms(20) * 60 * 1000;

// The decimal that a float means: its shortest text that reads back as that float.
double decimal(float value)
{
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    double d = 0;
    std::from_chars(text, end, d);
    return d;
}

// What a face shows for the meter's value: its decimal, or for an energy on /metrics that
// value in joules, the float's exact product with 3.6e6.
double shownFor(Face face, const Quantity &q, float meter)
{
    return face == Face::Metrics && q.energy ? double(meter) * joulesPerKwh : decimal(meter);
}

QString timeText(Ms ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("HH:mm:ss.zzz"));
}

quint32 floatBits(float value)
{
    quint32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float wordsFloat(const QVector<quint16> &words)
{
    const quint32 bits = quint32(words[0]) << 16 | words[1];
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

const char *faceName(Face face)
{
    switch (face) {
    case Face::Metrics:
        return "/metrics";
    case Face::Readings:
        return "/readings.json";
    case Face::Mqtt:
        return "MQTT states";
    case Face::Gateway:
        return "gateway replies";
    }
    return "?";
}

Ms Judge::firstShown(int k, Ms start, Ms receivedAt)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto [it, added] = m_firstShown.emplace(std::make_pair(k, start), receivedAt);
    if (added && m_firstShown.size() % 1024 == 0) {
        // Passes long gone are shown nowhere any more.
        for (auto old = m_firstShown.begin(); old != m_firstShown.end();) {
            old = old->first.second < receivedAt - firstShownKeptMs ? m_firstShown.erase(old)
                                                                    : std::next(old);
        }
    }
    return std::min(it->second, receivedAt);
}

void Judge::count(Face face, bool right, const std::function<QString()> &describe)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Tally &t = m_tallies[size_t(face)];
    ++t.values;
    if (right)
        return;
    ++t.wrong;
    if (m_examples.size() < keptExamples)
        m_examples << QStringLiteral("%1: %2").arg(QLatin1String(faceName(face)), describe());
}

void Judge::pass(Face face, const ShownPass &shown, Ms receivedAt)
{
    const int k = shown.k;
    const int id = m_truth.ids()[k];
    const Ms until = firstShown(k, shown.start, receivedAt);
    const qint32 serial = MeterTruth::serial(id);
    count(face, shown.serial == serial, [&] {
        return QStringLiteral("id %1 serial %2, the meter's is %3").arg(id).arg(shown.serial).arg(serial);
    });
    for (size_t q = 0; q < quantities.size(); ++q) {
        const double value = shown.values[q];
        const bool right = m_truth.plausible(
            k, int(q), [&](float meter) { return shownFor(face, quantities[q], meter) == value; },
            shown.start, until);
        count(face, right, [&] {
            const int now = m_truth.generation();
            return QStringLiteral("id %1 %2 = %3 in the pass begun %4, first shown %5; the "
                                  "meter's now (generation %6): %7")
                .arg(id)
                .arg(QLatin1String(quantities[q].key))
                .arg(value, 0, 'g', 17)
                .arg(timeText(shown.start), timeText(until))
                .arg(now)
                .arg(shownFor(face, quantities[q], MeterTruth::value(k, int(q), now)), 0, 'g', 17);
        });
    }
}

void Judge::gatewayRead(int k, int q, const QVector<quint16> &words, Ms sent, Ms received)
{
    const int id = m_truth.ids()[k];
    if (words.size() != 2) {
        count(Face::Gateway, false,
              [&] { return QStringLiteral("id %1: %2 words").arg(id).arg(words.size()); });
        return;
    }
    if (q < 0) {
        const auto serial = qint32(quint32(words[0]) << 16 | words[1]);
        count(Face::Gateway, serial == MeterTruth::serial(id),
              [&] { return QStringLiteral("id %1 serial %2").arg(id).arg(serial); });
        return;
    }
    const quint32 bits = quint32(words[0]) << 16 | words[1];
    // The same float, bit for bit.
    const bool right = m_truth.plausible(
        k, q, [bits](float meter) { return floatBits(meter) == bits; }, sent - gatewayMaxAgeMs,
        received);
    const float value = wordsFloat(words);
    count(Face::Gateway, right, [&] {
        return QStringLiteral("id %1 %2 = %3, asked %4, answered %5")
            .arg(id)
            .arg(QLatin1String(quantities[size_t(q)].key))
            .arg(double(value), 0, 'g', 9)
            .arg(timeText(sent), timeText(received));
    });
}

void Judge::stranger(Face face, const QString &what)
{
    count(face, false, [&] { return what; });
}

Judge::Tally Judge::tally(Face face) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_tallies[size_t(face)];
}

QStringList Judge::examples() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_examples;
}

Freshness::Freshness(QVector<int> ids) : m_ids(std::move(ids)), m_first(size_t(m_ids.size())) {}

int Freshness::slot(Face face)
{
    for (size_t i = 0; i < watched.size(); ++i) {
        if (watched[i] == face)
            return int(i);
    }
    return -1;
}

void Freshness::arm(Ms since)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_since = since;
    for (auto &meter : m_first)
        meter.fill(std::nullopt);
}

void Freshness::seen(Face face, int k, Ms dataTime, Ms receivedAt)
{
    const int s = slot(face);
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (s < 0 || k < 0 || size_t(k) >= m_first.size() || dataTime < m_since)
        return;
    auto &first = m_first[size_t(k)][size_t(s)];
    if (!first)
        first = receivedAt;
}

std::optional<Ms> Freshness::allFreshAt() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Ms last = 0;
    for (const auto &meter : m_first) {
        for (const auto &first : meter) {
            if (!first)
                return std::nullopt;
            last = std::max(last, *first);
        }
    }
    return last;
}

QString Freshness::last() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    QString which;
    Ms latest = 0;
    for (size_t k = 0; k < m_first.size(); ++k) {
        for (size_t s = 0; s < watched.size(); ++s) {
            if (m_first[k][s] && *m_first[k][s] >= latest) {
                latest = *m_first[k][s];
                which = QStringLiteral("%1, id %2").arg(QLatin1String(faceName(watched[s]))).arg(m_ids[int(k)]);
            }
        }
    }
    return which;
}

QString Freshness::missing() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    QStringList waited;
    for (size_t s = 0; s < watched.size(); ++s) {
        QStringList meters;
        for (size_t k = 0; k < m_first.size(); ++k) {
            if (!m_first[k][s])
                meters << QString::number(m_ids[int(k)]);
        }
        if (!meters.isEmpty())
            waited << QStringLiteral("%1 (id %2)")
                          .arg(QLatin1String(faceName(watched[s])), meters.join(QLatin1Char(',')));
    }
    return waited.join(QStringLiteral("; "));
}

} // namespace soak
