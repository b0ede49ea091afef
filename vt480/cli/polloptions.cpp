// SPDX-License-Identifier: MIT
// The options of the commands that poll (read, watch, serve, doctor): the clock of their
// records, the pause between passes, and how a failing meter is tried and marked offline.
#include "cli.h"

#include "poller.h"
#include "textforms.h"

#include <cmath>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vt480::cli {

QCommandLineOption timeOption()
{
    return {QStringLiteral("time"),
            QStringLiteral("Time stamps of the records: utc (ISO 8601, the default) or local (local "
                           "time with its offset from UTC, as spreadsheets read it)."),
            QStringLiteral("ZONE"), QStringLiteral("utc")};
}

std::optional<Halt> parseClock(const CommandLine &cl, const QCommandLineOption &time,
                               formats::Clock &clock)
{
    const QString zone = cl.value(time);
    if (zone == QLatin1String("utc"))
        clock = formats::Clock::Utc;
    else if (zone == QLatin1String("local"))
        clock = formats::Clock::Local;
    else
        return cl.usageError(QStringLiteral("--time %1: give utc or local").arg(zone));
    return std::nullopt;
}

bool stderrIsTerminal()
{
#ifndef _WIN32
    return isatty(2) == 1;
#else
    return false;
#endif
}

std::optional<Halt> parseSeconds(const CommandLine &cl, const QCommandLineOption &option, int &ms)
{
    const QString given = cl.value(option);
    const auto seconds = textforms::parseNumber(given);
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > 86400)
        return cl.usageError(QStringLiteral("--%1 %2: give seconds from 0 to 86400")
                                 .arg(option.names().constFirst(), given));
    ms = int(std::lround(*seconds * 1000));
    return std::nullopt;
}

QCommandLineOption silentRetryOption()
{
    const int defaultS = PollRules{}.silentRetryMs / 1000;
    return {QStringLiteral("silent-retry"),
            QStringLiteral("Try a meter marked offline (see --offline-after) only once every S "
                           "seconds until it answers again, so that it does not slow the "
                           "others (default %1; 0: every pass).")
                .arg(defaultS),
            QStringLiteral("S"), QString::number(defaultS)};
}

QCommandLineOption intervalOption()
{
    const QString defaultS = QString::number(PollRules::defaultIntervalMs / 1000.0);
    return {QStringLiteral("interval"),
            QStringLiteral("Pause between passes, in seconds (default %1).").arg(defaultS),
            QStringLiteral("S"), defaultS};
}

namespace {

// The most tries of one exchange that still make sense: each may cost a time-out.
constexpr int mostRetries = 10;
// Beyond this a meter would never be marked offline in any useful time.
constexpr int mostOfflineAfter = 1000;

// A whole number from `least` to `most` for `option`, into `out`; a usage error otherwise.
std::optional<Halt> parseWhole(const CommandLine &cl, const QCommandLineOption &option,
                               int least, int most, int &out)
{
    const QString given = cl.value(option);
    const auto n = textforms::parseDecimal(given);
    if (!n || *n < least || *n > most)
        return cl.usageError(QStringLiteral("--%1 %2: give a whole number from %3 to %4")
                                 .arg(option.names().constFirst(), given)
                                 .arg(least)
                                 .arg(most));
    out = *n;
    return std::nullopt;
}

} // namespace

QCommandLineOption retriesOption()
{
    const QString n = QString::number(PollRules{}.retries);
    return {QStringLiteral("retries"),
            QStringLiteral("Try a failed exchange (no answer, a CRC error, an invalid reply) N "
                           "times more within the pass before the pass fails (default %1; 0: "
                           "never).")
                .arg(n),
            QStringLiteral("N"), n};
}

QCommandLineOption offlineAfterOption()
{
    const QString n = QString::number(PollRules{}.offlineAfter);
    return {QStringLiteral("offline-after"),
            QStringLiteral("Mark a meter offline only after N failed passes in a row (default "
                           "%1; 1: at the first): its silence is said, and serve shows vt480_up "
                           "0 and MQTT availability offline.")
                .arg(n),
            QStringLiteral("N"), n};
}

QCommandLineOption energyIntervalOption(int defaultMs)
{
    return {QStringLiteral("energy-interval"),
            QStringLiteral("Read the energies (import, export, total) only once every S seconds, "
                           "the other readings every pass (default %1; 0: every pass). A reading "
                           "left out of a pass keeps its value and the time it was read.")
                .arg(defaultMs / 1000.0),
            QStringLiteral("S"), QString::number(defaultMs / 1000.0)};
}

QCommandLineOption serialIntervalOption(int defaultMs)
{
    return {QStringLiteral("serial-interval"),
            QStringLiteral("Read a meter's serial number once every S seconds (default %1; 0: "
                           "every pass), and whenever the line opens and after a failed pass of "
                           "the meter, which is where a swapped meter shows.")
                .arg(defaultMs / 1000.0),
            QStringLiteral("S"), QString::number(defaultMs / 1000.0)};
}

std::optional<Halt> parseReadIntervals(const CommandLine &cl, ReadIntervals &reads)
{
    // The options are found by name: their defaults are those the command gave them.
    if (auto halt = parseSeconds(cl, energyIntervalOption(0), reads.energyMs))
        return halt;
    return parseSeconds(cl, serialIntervalOption(0), reads.serialMs);
}

std::optional<Halt> parseRetryOptions(const CommandLine &cl, PollRules &settings)
{
    if (auto halt = parseWhole(cl, retriesOption(), 0, mostRetries, settings.retries))
        return halt;
    return parseWhole(cl, offlineAfterOption(), 1, mostOfflineAfter, settings.offlineAfter);
}

} // namespace vt480::cli
