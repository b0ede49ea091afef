// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>

// The pseudo-terminal paths that simulated meters let go of lately, in this process and in
// others (test programs run side by side). The system hands out the lowest free number, so a
// new line would get the path a line just gave up, while a client may still know it (a
// window's port list, a gateway or a tool retrying after a pulled dongle) and would then reach
// another meter. A new line skips those paths: the master it got there is kept open, so that
// no one else is given the number either, until the path is no longer recent.
namespace sim::ptyquarantine {

// A line let go of its pseudo-terminal at `path`.
void released(const std::string &path);
// Takes `master`, opened at `path`, when the path is recent; the caller then opens another.
bool keepIfRecent(const std::string &path, int master);
// How many recent paths are kept (and masters held) at most.
constexpr size_t recent = 16;

} // namespace sim::ptyquarantine
