// SPDX-License-Identifier: MIT
#include "exposition.h"

#include <limits>

namespace exposition {

namespace {

bool isNameChar(char c, bool first)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
           (!first && c >= '0' && c <= '9');
}

// The name at `at` (moved past it); empty when there is none.
QByteArray nameAt(const QByteArray &line, int &at)
{
    const int from = at;
    while (at < line.size() && isNameChar(line[at], at == from))
        ++at;
    return line.mid(from, at - from);
}

// A quoted label value at `at` (moved past its closing quote), escapes undone; false when it
// is not closed or holds an unknown escape.
bool quotedAt(const QByteArray &line, int &at, QByteArray &value)
{
    if (at >= line.size() || line[at] != '"')
        return false;
    for (++at; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') {
            ++at;
            return true;
        }
        if (c != '\\') {
            value += c;
            continue;
        }
        if (++at >= line.size())
            return false;
        const char e = line[at];
        if (e == 'n')
            value += '\n';
        else if (e == '\\' || e == '"')
            value += e;
        else
            return false;
    }
    return false;
}

// The labels in braces at `at` (moved past the closing brace); false when they are malformed.
bool labelsAt(const QByteArray &line, int &at, Labels &labels)
{
    ++at; // the opening brace
    while (at < line.size() && line[at] != '}') {
        const QByteArray key = nameAt(line, at);
        QByteArray value;
        if (key.isEmpty() || at >= line.size() || line[at++] != '=' || !quotedAt(line, at, value))
            return false;
        labels.emplace_back(key, value);
        if (at < line.size() && line[at] == ',')
            ++at;
    }
    if (at >= line.size())
        return false;
    ++at;
    return true;
}

std::optional<double> number(const QByteArray &text)
{
    if (text == "+Inf" || text == "Inf")
        return std::numeric_limits<double>::infinity();
    if (text == "-Inf")
        return -std::numeric_limits<double>::infinity();
    if (text == "NaN")
        return std::numeric_limits<double>::quiet_NaN();
    bool ok = false;
    const double v = text.toDouble(&ok);
    return ok ? std::optional<double>(v) : std::nullopt;
}

std::optional<Sample> sampleOf(const QByteArray &line)
{
    Sample s;
    int at = 0;
    s.name = nameAt(line, at);
    if (s.name.isEmpty())
        return std::nullopt;
    if (at < line.size() && line[at] == '{' && !labelsAt(line, at, s.labels))
        return std::nullopt;
    s.series = line.left(at);
    const QList<QByteArray> rest = line.mid(at).simplified().split(' ');
    // The value, and maybe a time stamp in milliseconds.
    if (at >= line.size() || line[at] != ' ' || rest.size() > 2)
        return std::nullopt;
    const std::optional<double> value = number(rest.first());
    if (!value || (rest.size() == 2 && !number(rest.last())))
        return std::nullopt;
    s.value = *value;
    return s;
}

} // namespace

QByteArray Sample::label(const QByteArray &key) const
{
    for (const auto &[k, v] : labels) {
        if (k == key)
            return v;
    }
    return {};
}

bool Sample::has(const Labels &wanted) const
{
    for (const auto &[k, v] : wanted) {
        bool found = false;
        for (const auto &[mine, value] : labels)
            found = found || (mine == k && value == v);
        if (!found)
            return false;
    }
    return true;
}

std::vector<Sample> parse(const QByteArray &text, QByteArray *bad)
{
    std::vector<Sample> out;
    for (const QByteArray &line : text.split('\n')) {
        if (line.trimmed().isEmpty() || line.startsWith('#'))
            continue;
        if (std::optional<Sample> s = sampleOf(line))
            out.push_back(std::move(*s));
        else if (bad && bad->isEmpty())
            *bad = line;
    }
    return out;
}

const Sample *find(const std::vector<Sample> &samples, const QByteArray &name, const Labels &wanted)
{
    for (const Sample &s : samples) {
        if (s.name == name && s.has(wanted))
            return &s;
    }
    return nullptr;
}

std::optional<double> valueOf(const std::vector<Sample> &samples, const QByteArray &series)
{
    for (const Sample &s : samples) {
        if (s.series == series)
            return s.value;
    }
    return std::nullopt;
}

} // namespace exposition
