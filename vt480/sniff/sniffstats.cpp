// SPDX-License-Identifier: MIT
#include "sniffstats.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace vt480::sniff {

void SniffStats::add(const Observation &o)
{
    // A damaged frame's first byte is no reliable id: its errors count under -1.
    const bool damaged = o.failure == Failure::CrcError || o.failure == Failure::Collision;
    PerId &s = ids[damaged && o.direction == Direction::Unknown ? -1 : o.id];
    switch (o.failure) {
    case Failure::CrcError:
        ++s.crcErrors;
        break;
    case Failure::NoAnswer:
        ++s.noAnswers;
        return; // its request is counted already
    case Failure::Collision:
        ++s.collisions;
        break;
    case Failure::Exception:
        ++s.exceptions;
        break;
    case Failure::Unexpected:
        ++s.unexpected;
        return;
    case Failure::None:
        break;
    }
    if (o.direction == Direction::Request)
        ++s.requests;
    if (o.direction != Direction::Reply)
        return;
    ++s.replies;
    if (o.turnaroundUs < 0)
        return;
    ++s.turnaroundsSeen;
    if (s.turnaroundsUs.size() < maxSamples) {
        s.turnaroundsUs.push_back(o.turnaroundUs);
        return;
    }
    // Reservoir sampling with a small fixed generator: every turnaround has the same chance.
    draw = draw * 1664525U + 1013904223U;
    const auto slot = std::uint64_t(draw) * std::uint64_t(s.turnaroundsSeen) >> 32;
    if (slot < maxSamples)
        s.turnaroundsUs[slot] = o.turnaroundUs;
}

qint64 SniffStats::percentile(const PerId &id, double q)
{
    if (id.turnaroundsUs.empty())
        return -1;
    std::vector<qint64> sorted = id.turnaroundsUs;
    std::sort(sorted.begin(), sorted.end());
    const auto at = std::size_t(std::ceil(q * double(sorted.size()))) - (q > 0 ? 1 : 0);
    return sorted[std::min(at, sorted.size() - 1)];
}

namespace {

constexpr double quantiles[] = {0.5, 0.9, 0.99, 1.0};
const char *const quantileNames[] = {"p50", "p90", "p99", "max"};

} // namespace

QStringList SniffStats::text() const
{
    QStringList lines;
    for (const auto &[id, s] : ids) {
        QString line = QStringLiteral("id %1: requests %2, replies %3, exceptions %4, "
                                      "crc errors %5, no answer %6, collisions %7")
                           .arg(id < 0 ? QStringLiteral("?") : QString::number(id))
                           .arg(s.requests)
                           .arg(s.replies)
                           .arg(s.exceptions)
                           .arg(s.crcErrors)
                           .arg(s.noAnswers)
                           .arg(s.collisions);
        if (s.unexpected > 0)
            line += QStringLiteral(", unexpected replies %1").arg(s.unexpected);
        if (!s.turnaroundsUs.empty()) {
            line += QStringLiteral(", turnaround");
            for (std::size_t i = 0; i < std::size(quantiles); ++i)
                line += QStringLiteral(" %1 %2 us")
                            .arg(QLatin1String(quantileNames[i]))
                            .arg(percentile(s, quantiles[i]));
        }
        lines << line;
    }
    return lines;
}

QString SniffStats::json() const
{
    return QString::fromUtf8(QJsonDocument(jsonObject()).toJson(QJsonDocument::Compact));
}

QJsonObject SniffStats::jsonObject() const
{
    QJsonArray list;
    for (const auto &[id, s] : ids) {
        QJsonObject o{{QStringLiteral("id"), id < 0 ? QJsonValue() : QJsonValue(id)},
                      {QStringLiteral("requests"), double(s.requests)},
                      {QStringLiteral("replies"), double(s.replies)},
                      {QStringLiteral("exceptions"), double(s.exceptions)},
                      {QStringLiteral("crc_errors"), double(s.crcErrors)},
                      {QStringLiteral("no_answer"), double(s.noAnswers)},
                      {QStringLiteral("collisions"), double(s.collisions)},
                      {QStringLiteral("unexpected_replies"), double(s.unexpected)}};
        if (!s.turnaroundsUs.empty()) {
            QJsonObject t;
            for (std::size_t i = 0; i < std::size(quantiles); ++i)
                t.insert(QLatin1String(quantileNames[i]), double(percentile(s, quantiles[i])));
            o.insert(QStringLiteral("turnaround_us"), t);
        }
        list.append(o);
    }
    return QJsonObject{{QStringLiteral("summary"), list}};
}

} // namespace vt480::sniff
