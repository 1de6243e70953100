// What makes the "stats" settings unusable: topic rules and the file's folder.
#pragma once

#include <vector>

#include "data/SettingData.h"

namespace orvvpp::stats {

// Longest topic MQTT carries, in bytes.
constexpr std::size_t MAX_TOPIC_BYTES = 65535;

// The problems of the "stats" keys, each as "stats.key" and its reason; none when they are
// usable (an empty topic and file are off, not wrong). With `checkFolder` also whether the
// file's folder can take a new file, which a check asks and a start learns by writing.
std::vector<data::IgnoredSetting> statsSettingProblems(const data::SettingData& setting, bool checkFolder);

}  // namespace orvvpp::stats
