// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>

#include <optional>
#include <utility>
#include <vector>

// A reader of Prometheus' text exposition format, as vt480 serve's /metrics writes it, for the
// tests and benchmarks that judge what a scrape shows. It reads the grammar (names, quoted and
// escaped label values, +Inf/-Inf/NaN, a time stamp after the value), so that a judge does not
// depend on how the series happen to be spelt or ordered.
namespace exposition {

using Labels = std::vector<std::pair<QByteArray, QByteArray>>;

struct Sample
{
    QByteArray name;
    Labels labels;     // in the order written; values with their escapes undone
    QByteArray series; // the name and labels as written: vt480_up{id="1",port="/dev/ttyUSB0"}
    double value = 0;

    // The value of label `key`; empty when it has none.
    QByteArray label(const QByteArray &key) const;
    // Whether it has every label of `wanted` with that value.
    bool has(const Labels &wanted) const;
};

// The samples of `text` in their order; comments and blank lines are left out. A line that is
// none of these is left out too, and the first such line is put in `bad` when given.
std::vector<Sample> parse(const QByteArray &text, QByteArray *bad = nullptr);

// The first sample of metric `name` with every label of `wanted`; null when there is none.
const Sample *find(const std::vector<Sample> &samples, const QByteArray &name,
                   const Labels &wanted = {});
// The value of the sample whose name and labels are written as `series`.
std::optional<double> valueOf(const std::vector<Sample> &samples, const QByteArray &series);

} // namespace exposition
