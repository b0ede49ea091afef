// SPDX-License-Identifier: MIT
#pragma once

#include "truth.h"

#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace soak {

// Where serve shows the meters.
enum class Face { Metrics, Readings, Mqtt, Gateway };
constexpr int faceCount = 4;
const char *faceName(Face face);

// One pass over meter k as a face shows it: when the pass began (serve's clock), the serial
// number and the readings in the order of `quantities` (NaN: not shown).
struct ShownPass
{
    int k = 0;
    Ms start = 0;
    qint32 serial = 0;
    std::array<double, quantities.size()> values{};
};

// How old the polling's words may be when the gateway answers a read with them
// (--gateway-max-age of the gateway's line in the soak's site file).
constexpr Ms gatewayMaxAgeMs = 2000;

// Compares every value a face shows with the meter's own for that moment. The values of a
// pass were read between its start and the first moment any face showed it, so a value is
// right when some generation the meter held then had it; a gateway reply's value, when a
// generation held between the bound before the request (the polling's words may answer it)
// and its reply had it.
class Judge
{
public:
    struct Tally
    {
        qint64 values = 0;
        qint64 wrong = 0;
    };

    explicit Judge(const MeterTruth &truth) : m_truth(truth) {}

    void pass(Face face, const ShownPass &shown, Ms receivedAt);
    // A reply through the gateway to a read of quantity q (-1: the serial number).
    void gatewayRead(int k, int q, const QVector<quint16> &words, Ms sent, Ms received);
    // A meter that the line does not have, shown all the same.
    void stranger(Face face, const QString &what);

    Tally tally(Face face) const;
    QStringList examples() const; // the first wrong values, described

private:
    static constexpr int keptExamples = 12;

    Ms firstShown(int k, Ms start, Ms receivedAt);
    // One value judged; `describe` says what was wrong, for the first few.
    void count(Face face, bool right, const std::function<QString()> &describe);

    const MeterTruth &m_truth;
    mutable std::mutex m_mutex;
    std::array<Tally, faceCount> m_tallies{};
    QStringList m_examples;
    std::map<std::pair<int, Ms>, Ms> m_firstShown; // (meter, pass start) -> first receipt
};

// How long after a moment (a fault's end) each meter's values, from a pass begun after it,
// reached each face that is read all the time: /metrics (with vt480_up 1), the MQTT states,
// and the gateway's replies. The status page, read every 2 s, is left out.
class Freshness
{
public:
    explicit Freshness(QVector<int> ids);

    void arm(Ms since);
    // Meter k's values from `dataTime` (a pass's start, or a gateway request's sending) came
    // at `receivedAt`.
    void seen(Face face, int k, Ms dataTime, Ms receivedAt);
    // The moment the last of them came; none while one is missing.
    std::optional<Ms> allFreshAt() const;
    QString missing() const; // the faces and meters still waited for
    QString last() const;    // the face and meter that came last

private:
    static constexpr std::array<Face, 3> watched{Face::Metrics, Face::Mqtt, Face::Gateway};
    static int slot(Face face);

    const QVector<int> m_ids;
    mutable std::mutex m_mutex;
    Ms m_since = 0;
    std::vector<std::array<std::optional<Ms>, watched.size()>> m_first; // per meter
};

} // namespace soak
