// SPDX-License-Identifier: MIT
#include "findingnotes.h"

#include <algorithm>

namespace vt480::cli {

namespace {

bool sameFinding(const Finding &a, const Finding &b)
{
    return a.rule == b.rule && a.ids == b.ids;
}

bool among(const std::vector<Finding> &findings, const Finding &f)
{
    return std::any_of(findings.begin(), findings.end(),
                       [&f](const Finding &g) { return sameFinding(f, g); });
}

} // namespace

QStringList FindingNotes::update(const std::vector<Finding> &findings, const PortErrors *errors)
{
    QStringList lines;
    for (const Finding &was : m_said) {
        if (!among(findings, was))
            lines << QStringLiteral("cleared: %1").arg(was.text);
    }
    for (const Finding &f : findings) {
        if (!among(m_said, f))
            lines << QStringLiteral("finding: %1 (%2); %3").arg(f.text, f.evidence, f.advice);
    }
    m_said = findings;
    if (errors && !errors->kept && !m_saidNoCounters) {
        m_saidNoCounters = true;
        lines << QStringLiteral("port keeps no UART error counters (a pseudo-terminal, a network "
                                "line or a driver without them)");
    }
    return lines;
}

} // namespace vt480::cli
