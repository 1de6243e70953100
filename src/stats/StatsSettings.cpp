// Checks of the "stats" settings, shared by --check-config and the start.
#include "stats/StatsSettings.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace orvvpp::stats {

namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead`, 0 when it starts none.
std::size_t sequenceLength(unsigned char lead) {
    // Bytes 0x80 to 0xBF are continuation bytes and start no sequence. A lead of 0xC0 or 0xC1 is
    // refused, as are leads above 0xF4. For example, 0xC3 gives 2.
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool isUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequenceLength(static_cast<unsigned char>(text[i]));
        // A sequence cut off at the end fails here, for example a last byte of 0xE2, which wants
        // three bytes.
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            // Each following byte must have the form 10xxxxxx.
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

std::optional<std::string> topicProblem(const std::string& topic) {
    // The checks run in order, and only the first problem found is returned.
    if (topic.size() > MAX_TOPIC_BYTES) {
        return fmt::format("{} bytes long, the most is {}", topic.size(), MAX_TOPIC_BYTES);
    }
    if (topic.find_first_of("+#") != std::string::npos) {
        return std::string("a topic to publish on holds no wildcard (+ or #)");
    }
    if (topic.find('\0') != std::string::npos) {
        return std::string("a topic holds no NUL character");
    }
    if (!isUtf8(topic)) {
        return std::string("a topic is UTF-8 text");
    }
    // Callers pass only a non-empty topic, so topic[0] exists.
    if (topic[0] == '$') {
        return std::string("topics that begin with $ belong to the broker");
    }
    return std::nullopt;
}

std::optional<std::string> folderProblem(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    // "s.prom" gives ".", "/s.prom" gives "/", and "/var/x/s.prom" gives "/var/x".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    if (slash == file.size() - 1) {
        return file + ": names a folder, not a file";
    }
    // Making a new file in a folder needs both write and search permission on it. errno then names
    // the reason, for example ENOENT.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        return "the folder " + folder + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

}  // namespace

std::vector<data::IgnoredSetting> statsSettingProblems(const data::SettingData& setting, bool checkFolder) {
    std::vector<data::IgnoredSetting> problems;
    const std::string& topic = setting.text(data::keys::stats_topic);
    // The topic and the file are checked independently, so both can be reported. An empty one is
    // off and is skipped.
    if (!topic.empty()) {
        if (auto why = topicProblem(topic)) {
            problems.push_back({"stats.topic", *why, ""});
        }
    }
    const std::string& file = setting.text(data::keys::stats_file);
    if (checkFolder && !file.empty()) {
        if (auto why = folderProblem(file)) {
            problems.push_back({"stats.file", *why, ""});
        }
    }
    return problems;
}

}  // namespace orvvpp::stats
