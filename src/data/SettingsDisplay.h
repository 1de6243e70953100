// The settings display that start-up writes to the log and --check-config to stdout.
#pragma once

#include <string>
#include <vector>

#include <spdlog/common.h>

#include "data/SettingData.h"

namespace orvvpp::data {

struct DisplayLine {
    spdlog::level::level_enum level;
    std::string text;
};

// The lines that follow the display's "in initMain : Display Setting Data >>>" header, up to
// the wifi ap ssid line. With `generatorsRun` false the substrate code and the SSID were not
// computed, and their lines say so instead of showing an empty value.
std::vector<DisplayLine> settingsDisplayLines(const data::SettingData& setting, bool generatorsRun = true);

// The settings that the display block above leaves out, as "section.key" lines. They follow
// the block under OTHER_SETTINGS_HEADER, never inside it.
std::vector<std::string> otherSettingsLines(const data::SettingData& setting);
constexpr const char* OTHER_SETTINGS_HEADER = "     other settings";

}  // namespace orvvpp::data
