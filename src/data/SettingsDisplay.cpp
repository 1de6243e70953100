// The settings display that start-up writes to the log and --check-config to stdout.
#include "data/SettingsDisplay.h"

#include <fmt/format.h>

#include "wire/MessageConstants.h"

namespace orvvpp::data {

namespace {

// Stands in for a value that only the generators produce, so that the line does not read as an
// empty setting.
constexpr const char* NOT_RUN = "(generator not run by --check-config)";

}  // namespace

// Walks the whole table in its order and keeps only Block rows. A header line is written each time
// the section changes, and each section's keys stand together, so each section gets one header.
// Top-level rows before the first section get none, because `section` starts empty. The group
// name, substrate code and SSID lines follow at info level, after the debug-level rows.
std::vector<DisplayLine> settingsDisplayLines(const data::SettingData& setting, bool generatorsRun) {
    using spdlog::level::debug;
    using spdlog::level::info;
    std::vector<DisplayLine> lines;
    std::string section;
    for (std::size_t i = 0; i < data::settingKeyCount(); ++i) {
        const data::SettingKey& key = data::settingKeys()[i];
        if (key.shown != data::Shown::Block) {
            continue;
        }
        if (section != key.section) {
            section = key.section;
            // The header sits at the top-level keys' indent of 5; its keys go in to 9. Both
            // formats put "=" at column 31 (5+25 and 9+21).
            lines.push_back({debug, "     " + section});
        }
        // Top-level keys and section keys end at the same column.
        const std::string text = section.empty() ? fmt::format("     {:<25}= {}", key.name, setting.valueText(key))
                                                 : fmt::format("         {:<21}= {}", key.name, setting.valueText(key));
        lines.push_back({debug, text});
    }
    // A substring match: any platform text that contains the constant counts. On any other
    // platform the SSID is shown even when the generators did not run.
    const bool ssidRuns = setting.getPlatform().find(wire::PLATFORM_TAROLINK) != std::string::npos;
    lines.push_back({info, ""});
    lines.push_back({info, "     group name                = " + setting.getGroupName()});
    lines.push_back(
        {info, "     substrate code            = " + (generatorsRun ? setting.getSubstrateCode() : NOT_RUN)});
    lines.push_back(
        {info, "     wifi ap ssid              = " + (generatorsRun || !ssidRuns ? setting.getSsid() : NOT_RUN)});
    return lines;
}

// Lists only the Other rows, in table order, as "section.key". The name is padded to 36 after a
// 9-space indent, so "=" stands at column 46.
std::vector<std::string> otherSettingsLines(const data::SettingData& setting) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < data::settingKeyCount(); ++i) {
        const data::SettingKey& key = data::settingKeys()[i];
        if (key.shown == data::Shown::Other) {
            lines.push_back(fmt::format("         {:<36}= {}", data::qualifiedName(key), setting.valueText(key)));
        }
    }
    return lines;
}

}  // namespace orvvpp::data
