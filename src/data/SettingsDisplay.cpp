// The settings display that start-up writes to the log and --check-config to stdout.
#include "data/SettingsDisplay.h"

#include <fmt/format.h>

#include "command/MessageConstants.h"

namespace orvvpp {

namespace {

constexpr const char* NOT_RUN = "(generator not run by --check-config)";

}  // namespace

std::vector<DisplayLine> settingsDisplayLines(const data::SettingData& setting, bool generatorsRun) {
    using spdlog::level::debug;
    using spdlog::level::info;
    auto s = [&setting](const char* key) { return setting.getStringValue(key); };
    auto i = [&setting](const char* key) { return std::to_string(setting.getIntValue(key)); };
    const bool ssidRuns = setting.getPlatform().find(command::PLATFORM_TAROLINK) != std::string::npos;
    return {
        {debug, "     cmd_substrate_code       = " + s("cmd_substrate_code")},
        {debug, "     cmd_ssid_generater       = " + s("cmd_ssid_generater")},
        {debug, "     execute_wait_interval    = " + i("execute_wait_interval")},
        {debug, "     mqtt"},
        {debug, "         platform             = " + s("platform")},
        {debug, "         file_group           = " + s("file_group")},
        {debug, "     hello"},
        {debug, "         ack_timeout          = " + i("ack_timeout")},
        {debug, "     log"},
        {debug, "         log_dir              = " + s("log_dir")},
        {debug, "         log_file             = " + s("log_file")},
        {debug, "         log_max_bytes        = " + i("log_max_bytes")},
        {debug, "         log_counts           = " + i("log_counts")},
        {debug, "         log_level            = " + i("log_level")},
        {debug, "     debug"},
        {debug, "         output_stdout        = " + i("output_stdout")},
        {debug, "         response_with_orgmsg = " + i("response_with_orgmsg")},
        {info, ""},
        {info, "     group name                = " + setting.getGroupName()},
        {info, "     substrate code            = " + (generatorsRun ? setting.getSubstrateCode() : NOT_RUN)},
        {info, "     wifi ap ssid              = " + (generatorsRun || !ssidRuns ? setting.getSsid() : NOT_RUN)},
    };
}

std::vector<std::string> otherSettingsLines(const data::SettingData& setting) {
    std::vector<std::string> lines;
    auto add = [&lines](const char* key, const std::string& value) {
        lines.push_back(fmt::format("         {:<36}= {}", key, value));
    };
    auto s = [&setting](const char* key) { return setting.getStringValue(key); };
    auto i = [&setting](const char* key) { return std::to_string(setting.getIntValue(key)); };
    auto b = [&setting](const char* key) { return std::string(setting.getBoolValue(key) ? "true" : "false"); };
    add("hello.systemsetting_xml", s("systemsetting_xml"));
    add("hello.setting_wait", i("setting_wait"));
    add("hello.appver", s("appver"));
    add("exec_param.num_concurrent_exec", i("num_concurrent_exec"));
    add("exec_param.exec_retry_num", i("exec_retry_num"));
    add("exec_param.exec_retry_wait_interval", i("exec_retry_wait_interval"));
    add("exec_param.wake_on_message", b("wake_on_message"));
    add("exec_param.max_workers", i("max_workers"));
    add("exec_param.max_waiting", i("max_waiting"));
    add("exec_param.max_waiting_bytes", i("max_waiting_bytes"));
    add("exec_param.max_command_bytes", i("max_command_bytes"));
    add("http_conn.retry_num", i("retry_num"));
    add("http_conn.retry_interval", i("retry_interval"));
    add("http_conn.timeout", i("timeout"));
    add("http_conn.connect_timeout", i("connect_timeout"));
    add("logger_http.logger_url", s("logger_url"));
    add("logger_http.keep_alive", b("keep_alive"));
    add("return_param.countup_number", b("countup_number"));
    add("classcode_param.pcs", s("pcs"));
    add("classcode_param.meter", s("meter"));
    add("classcode_param.battery", s("battery"));
    return lines;
}

}  // namespace orvvpp
