// SPDX-License-Identifier: MIT
#pragma once

#include "frametrace.h"
#include "lineevents.h"
#include "link.h"
#include "readschedule.h"

#include <map>


namespace vt480 {

class LineOwner;
class StopFlag;

// How a line is polled, whichever line it is: what the options of watch and serve (and each
// line of serve's site file) set beside the line itself.
struct PollRules
{
    // The pause between passes that watch and serve take by default.
    static constexpr int defaultIntervalMs = 500;

    int intervalMs = defaultIntervalMs; // pause between passes
    int passes = 0;       // 0: until stopped
    int retryMs = 2000;   // while the port is gone, try to open it again this often
    // A failed exchange (no answer, a CRC error, an invalid reply) is tried this many times
    // more within the pass before the pass fails: line noise costs a retry, not a pass. A
    // time-out of a meter whose last pass failed is not tried again: it is silent, most likely.
    int retries = 1;
    // A meter is marked offline after this many failed passes in a row (1 or more), so that
    // a single failure does not show it as gone; from then on it is tried only once every
    // silentRetryMs until it answers again, so that it costs the others little (0: every
    // pass).
    int offlineAfter = 3;
    int silentRetryMs = 30000;
    // A port that does not open at the start is waited for as one lost later, instead of
    // ending the polling with a failure.
    bool waitForPort = false;
    // How often the energies and the serial number are read: by default, like every other
    // reading, each pass (serve's defaults are less often). A pass that leaves a reading out
    // gives the one read before, with its time (Record::readAt).
    ReadIntervals reads{0, 0};
    // A meter's own settings on the line (the site file's meters: entries), by unit id; the
    // line's for the others.
    struct Meter
    {
        LineTiming timing; // its requests' time-out and the gap before them
        int retries = 1;
        int offlineAfter = 3;
        ReadIntervals reads;
    };
    std::map<int, Meter> meters;
};

// A line and how it is polled: what poll() goes by.
struct PollSettings : LineSettings, PollRules
{
    FrameTrace trace;

    // The settings that `id`'s exchanges go by: its own, or the line's.
    Meter of(int id) const;
};

// Polls the meters pass after pass: one record per meter per pass, a pause between passes.
// A meter's serial number that differs from the one it had is believed only when two passes
// in a row agree on it (SerialBelief); the pass before fails.
// The port is kept open; when it fails it is closed and opened again every retryMs until it
// works. Ends after `passes` passes, or after the exchange under way when `stop` is
// requested. Returns a failure only when the port cannot be opened at the start and
// waitForPort is not set.
Failure poll(const PollSettings &settings, const PollEvents &events, const StopFlag &stop);
// The same on a line shared with other users: each exchange, and each opening and closing of
// the port, takes a turn of `line`, whose port, baud rate and timing are those of `settings`.
Failure poll(LineOwner &line, const PollSettings &settings, const PollEvents &events,
             const StopFlag &stop);

} // namespace vt480
