// The settings display that start-up writes to the log and --check-config to stdout.
#pragma once

#include <string>
#include <vector>

#include <spdlog/common.h>

#include "data/SettingData.h"

namespace orvvpp {

struct DisplayLine {
    spdlog::level::level_enum level;
    std::string text;
};

// The lines that follow the display's "in initMain : Display Setting Data >>>" header, up to
// the wifi ap ssid line. With `generatorsRun` false the substrate code and the SSID were not
// computed, and their lines say so instead of showing an empty value.
std::vector<DisplayLine> settingsDisplayLines(const data::SettingData& setting, bool generatorsRun = true);

// The settings that the start-up display leaves out, as "section.key" lines.
std::vector<std::string> otherSettingsLines(const data::SettingData& setting);

}  // namespace orvvpp
