// The man page's and the README's tables of logger.conf name every key of the table, with its
// default, once, and no other; the man page lists every detail code of the front.
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "front/RefusalCode.h"
#include "loggerapp/LoggerKeys.h"

namespace {

using Keys = std::multimap<std::string, std::string>;

// Reads a file relative to the VPPCMD_SOURCE_DIR macro; a file that cannot be opened gives an
// empty string, which the heading checks below then report as missing.
std::string readSource(const std::string& path) {
    std::ifstream in(std::string(VPPCMD_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns the text from the heading up to the next line starting with .SH. For the last section
// find gives npos, and substr clamps the over-long count to the end of the text. A missing heading
// fails the test and gives an empty section.
std::string section(const std::string& text, const std::string& heading) {
    const std::size_t begin = text.find(heading);
    EXPECT_NE(begin, std::string::npos) << heading;
    if (begin == std::string::npos) {
        return "";
    }
    return text.substr(begin, text.find("\n.SH", begin + 1) - begin);
}

// Drops every backtick, double quote and backslash, so a README cell such as `front` compares as a
// bare name.
std::string unquoted(const std::string& text) { return std::regex_replace(text, std::regex(R"([`"]|\\)"), ""); }

// Builds the expected pairs from the key table: qualified name to default text. A multimap is used
// throughout, so a document that names a key twice yields two pairs and no longer equals the
// table.
Keys tableKeys() {
    Keys keys;
    for (std::size_t i = 0; i < orvvpp::loggerapp::loggerKeyCount(); ++i) {
        const auto& key = orvvpp::loggerapp::loggerKeys()[i];
        keys.emplace(orvvpp::data::rules::qualifiedName(key), orvvpp::data::rules::defaultText(key));
    }
    return keys;
}

// .SS section, then ".TP" and ".BR name " (type, default " value )" or "(number, default 8082, ...)".
Keys manPageKeys() {
    // Example: under .SS front, the line after .TP reading .BR port " (number, default 8082, ...)"
    // gives front.port → 8082. Group 3 stops at a space, quote, comma or parenthesis.
    std::istringstream lines(section(readSource("packaging/vpplogger.8"), ".SH SETTINGS FILE"));
    const std::regex entry(R"(^\.BR (\w+) "? ?\((\w+), default "?\s*([^ ",)]*)\s*"?\)?.*$)");
    Keys keys;
    std::string current;
    std::string line;
    bool afterTp = false;
    while (std::getline(lines, line)) {
        // .SS lines set the section name that prefixes each key that follows.
        if (line.rfind(".SS ", 0) == 0) {
            current = line.substr(4);
        } else if (afterTp) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, entry)) << line;
            if (!m.empty()) {
                // The word unset is mapped to an empty text so that it compares equal to a key
                // whose default text is empty.
                const std::string value = m[3] == "unset" ? "" : std::string(m[3]);
                keys.emplace(current + "." + std::string(m[1]), value);
            }
        }
        // Only the single line directly after .TP is parsed, because this flag is recomputed on
        // every line.
        afterTp = line == ".TP";
    }
    return keys;
}

Keys readmeKeys() {
    const std::string text = readSource("README.md");
    // The table is found by its exact header row, so a changed header fails the test.
    const std::size_t begin = text.find("| logger.conf section | key | default |");
    EXPECT_NE(begin, std::string::npos);
    Keys keys;
    if (begin == std::string::npos) {
        return keys;
    }
    std::istringstream rows(text.substr(begin));
    std::string row;
    // Skips the header row and the separator row beneath it.
    std::getline(rows, row);
    std::getline(rows, row);
    const std::regex cells(R"(^\|\s*([^|]*?)\s*\|\s*([^|]*?)\s*\|\s*([^|]*?)\s*\|.*$)");
    // Rows are read up to the first line that does not start with a pipe, which ends the table.
    while (std::getline(rows, row) && row.rfind("|", 0) == 0) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(row, m, cells)) << row;
        if (!m.empty()) {
            const std::string value = unquoted(m[3]);
            // Example: | `front` | `port` | `8082` | gives front.port → 8082.
            keys.emplace(unquoted(m[1]) + "." + unquoted(m[2]), value == "unset" ? "" : value);
        }
    }
    return keys;
}

TEST(LoggerKeysDocTest, TheDocumentsTablesMatchTheKeyTable) {
    const Keys table = tableKeys();
    // Multimap equality compares every pair, so a missing, extra, doubled or wrongly defaulted key
    // fails the test.
    EXPECT_EQ(manPageKeys(), table);
    EXPECT_EQ(readmeKeys(), table);
}

TEST(LoggerKeysDocTest, TheManPageListsEveryFrontCode) {
    namespace code = orvvpp::front::code;
    const std::string codes = section(readSource("packaging/vpplogger.8"), ".SH DETAIL CODES");
    for (const char* name : {code::NOT_XML, code::WRONG_ROOT, code::UNKNOWN_COMMAND, code::MISSING_FIELD,
                             code::BAD_FIELD, code::BODY_TOO_LARGE, code::BUSY, code::STOPPING,
                             code::METHOD_NOT_ALLOWED, code::NOT_FOUND, code::INTERNAL_ERROR}) {
        // Each code must stand alone on a .B line inside DETAIL CODES. The newlines on both sides
        // keep a code from matching as part of a longer one.
        EXPECT_NE(codes.find(std::string("\n.B ") + name + "\n"), std::string::npos) << name;
    }
}

}  // namespace
