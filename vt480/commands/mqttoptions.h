// SPDX-License-Identifier: MIT
#pragma once

#include "commands.h"

namespace vt480::cli {

// --mqtt, --mqtt-user, --mqtt-password-file, --mqtt-ca, --mqtt-topic, --mqtt-discovery,
// --mqtt-instance, --mqtt-interval, --mqtt-keepalive and --mqtt-forget.
void addMqttOptions(CommandLine &cl);
// The settings, none without --mqtt; a usage error for a bad or lone option.
std::optional<Halt> parseMqttOptions(const CommandLine &cl, std::optional<MqttSettings> &out);

} // namespace vt480::cli
