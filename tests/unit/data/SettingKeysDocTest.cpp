// The man page's and the README's tables of the settings keys name every key of the table,
// with its default, once, and no other; so do their tables of the MQTT layer's keys.
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/SettingKeys.h"
#include "mqttif_config.h"

namespace {

// "hello.ack_timeout" -> "60000"; a multimap, so that a row written twice counts twice and fails.
using Keys = std::multimap<std::string, std::string>;

// The path is taken relative to VPPCMD_SOURCE_DIR; a file that cannot be opened gives empty text,
// so the callers' search for their heading fails and their EXPECT_NE reports it.
std::string readSource(const std::string& path) {
    std::ifstream in(std::string(VPPCMD_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Always returns at least one piece: "a, b" split on ", " gives {"a", "b"}, an empty text gives
// {""}, and a trailing separator gives a trailing empty piece.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size()) {
        pieces.push_back(text.substr(start, at - start));
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// Each search starts again from the front, so text that joins up after an erase is removed too:
// without("``a``", "`") gives "a".
std::string without(std::string text, const std::string& what) {
    for (std::size_t at; (at = text.find(what)) != std::string::npos;) {
        text.erase(at, what.size());
    }
    return text;
}

// One row of keys with their defaults: one default for all, or one each.
void addRow(Keys& keys, const std::string& section, const std::string& names, const std::string& defaults) {
    // The names and the defaults are split the same way, so "`a`, `b`" with "`1`, `2`" pairs by
    // position.
    const auto nameList = split(names, ", ");
    auto defaultList = split(defaults, ", ");
    for (std::size_t i = 0; i < nameList.size(); ++i) {
        const std::string name = without(nameList[i], "`");
        // When the counts differ, every name takes the first default: "`a`, `b`" with "`1`" gives
        // a=1 and b=1.
        std::string value = without(defaultList[defaultList.size() == nameList.size() ? i : 0], "`");
        // Top-level keys stay unqualified; others become "section.name". A written "unset" is
        // stored as "", so it is compared against an empty default text from the table.
        keys.emplace(section.empty() ? name : section + "." + name, value == "unset" ? "" : value);
    }
}

// The lines of the man page's section that begins with `heading`, up to the next section.
std::string manPageSection(const std::string& heading) {
    const std::string text = readSource("packaging/vppcmd.8");
    const std::size_t begin = text.find(heading);
    EXPECT_NE(begin, std::string::npos) << heading;
    // The search starts after `begin` so the heading's own ".SH" is skipped; with no later
    // section, npos makes substr take the rest of the page.
    const std::size_t end = text.find(".SH", begin + 1);
    return text.substr(begin, end - begin);
}

// A macro's arguments as the reader sees them: `.BR name ", " name` -> "name, name".
std::string joinedArguments(const std::string& args) {
    // A token is either a whole quoted string or a run of non-blanks; the quotes are dropped and
    // the tokens are joined with nothing between them, so only spaces inside quotes survive.
    static const std::regex token(R"("[^"]*"|\S+)");
    std::string joined;
    for (auto it = std::sregex_iterator(args.begin(), args.end(), token); it != std::sregex_iterator(); ++it) {
        joined += without(it->str(), "\"");
    }
    return joined;
}

Keys readmeKeys() {
    const std::string text = readSource("README.md");
    // The section and key table is found by its header row; the two getline calls below skip that
    // header and the |---| rule under it.
    const std::size_t begin = text.find("| section | key | default |");
    EXPECT_NE(begin, std::string::npos);
    Keys keys;
    std::istringstream rows(text.substr(begin));
    std::string row;
    std::getline(rows, row);
    std::getline(rows, row);
    // The table ends at the first line that does not start with "|".
    while (std::getline(rows, row) && row.rfind("|", 0) == 0) {
        // Splitting on "|" gives an empty cell before the first bar and after the last, so the
        // section is cells[1], the key names cells[2] and the defaults cells[3].
        auto cells = split(row, "|");
        for (auto& cell : cells) {
            cell = std::regex_replace(cell, std::regex(R"(^\s+|\s+$)"), "");
        }
        // "", section, key, default, meaning, ""
        EXPECT_GE(cells.size(), 5u) << row;
        if (cells.size() >= 5) {
            addRow(keys, without(cells[1], "`"), cells[2], cells[3]);
        }
    }
    return keys;
}

Keys manPageKeys() {
    // Example entry: "retry, timeout (integer, defaults 3, 60)" gives the names "retry, timeout",
    // the type "integer" and the defaults "3, 60". The value is taken up to the closing
    // parenthesis that ends the line.
    std::istringstream lines(manPageSection(".SH SETTINGS FILE"));
    // .BR name ", " name " (type, default " value )
    const std::regex entry(R"(^(.*?) \((\w+), defaults? (.*?)\)$)");
    Keys keys;
    std::string section;
    std::string line;
    bool afterTp = false;
    while (std::getline(lines, line)) {
        // A ".SS" subsection sets the key prefix for the entries that follow; "Top level" means no
        // prefix.
        if (line.rfind(".SS ", 0) == 0) {
            section = line == ".SS Top level" ? "" : line.substr(4);
        } else if (afterTp && line.rfind(".BR ", 0) == 0) {
            const std::string joined = std::regex_replace(joinedArguments(line.substr(4)), std::regex(R"(\\-)"), "-");
            std::smatch m;
            EXPECT_TRUE(std::regex_match(joined, m, entry)) << line;
            // When the match fails, m is empty, so a malformed entry is reported and then skipped.
            if (!m.empty()) {
                const auto names = split(m[1], ", ");
                std::string defaults = m[3];
                // "32, 1 to 1024": a single key's default, then its range.
                if (names.size() == 1) {
                    defaults = split(defaults, ", ")[0];
                }
                addRow(keys, section, m[1], defaults);
            }
        }
        afterTp = line == ".TP";
    }
    return keys;
}

// Gives one entry per key of the settings table, in the same shape as the document readers, so the
// comparisons below are like for like.
Keys tableKeys() {
    Keys keys;
    for (std::size_t i = 0; i < orvvpp::data::settingKeyCount(); ++i) {
        const auto& key = orvvpp::data::settingKeys()[i];
        keys.emplace(orvvpp::data::qualifiedName(key), orvvpp::data::defaultText(key));
    }
    return keys;
}

}  // namespace

// Multimap equality needs the same keys, each the same number of times and with the same default.
// A missing, extra, repeated or misdated row in either document fails.
TEST(SettingKeysDocTest, TheDocumentsTablesMatchTheKeyTable) {
    const Keys table = tableKeys();
    EXPECT_EQ(readmeKeys(), table);
    EXPECT_EQ(manPageKeys(), table);
}

namespace {

// "60 s" -> "60", "unset (off)" -> "".
std::string plainDefault(std::string value) {
    // Anything that begins with "unset" becomes "", whatever follows it.
    value = without(value, "`");
    if (value.rfind("unset", 0) == 0) {
        return "";
    }
    // The size guard keeps a value of exactly " s" from being emptied.
    if (value.size() > 2 && value.compare(value.size() - 2, 2, " s") == 0) {
        value.resize(value.size() - 2);
    }
    return value;
}

// Keys whose default is made from the host name are named with their rule, not a value.
bool derived(const std::string& name) {
    // This is a linear search by name. A name that is not in the layer's table counts as not
    // derived, so its written default is compared.
    for (std::size_t i = 0; i < mqttif::configKeyCount(); ++i) {
        if (name == mqttif::configKeys()[i].name) {
            return mqttif::configKeys()[i].derived;
        }
    }
    return false;
}

// Derived keys are stored with an empty default, whatever the document writes for them. The rest
// pair names with defaults as addRow does, with the separator the caller picks.
void addMqttRow(Keys& keys, const std::string& names, const std::string& defaults, const std::string& separator) {
    const auto nameList = split(names, separator);
    const auto defaultList = split(defaults, separator);
    for (std::size_t i = 0; i < nameList.size(); ++i) {
        const std::string name = without(nameList[i], "`");
        keys.emplace(name, derived(name) ? "" : plainDefault(defaultList[defaultList.size() == nameList.size() ? i : 0]));
    }
}

Keys mqttTableKeys() {
    Keys keys;
    for (std::size_t i = 0; i < mqttif::configKeyCount(); ++i) {
        const auto& key = mqttif::configKeys()[i];
        // A deprecated key is told of in the text, not listed.
        if (key.replacedBy != nullptr) {
            continue;
        }
        // Numbers become decimal text, flags become "true" or "false", and any other kind uses its
        // text default.
        keys.emplace(key.name, key.kind == mqttif::KeyKind::Number ? std::to_string(key.numberDefault)
                               : key.kind == mqttif::KeyKind::Flag ? (key.flagDefault ? "true" : "false")
                                                                   : key.textDefault);
    }
    return keys;
}

Keys mqttReadmeKeys() {
    const std::string text = readSource("README.md");
    const std::size_t begin = text.find("| key | default | meaning |");
    EXPECT_NE(begin, std::string::npos);
    Keys keys;
    std::istringstream rows(text.substr(begin));
    std::string row;
    std::getline(rows, row);
    std::getline(rows, row);
    while (std::getline(rows, row) && row.rfind("|", 0) == 0) {
        // Cells are split on " | ", so the first cell keeps the row's leading "| " and substr(2)
        // drops it.
        auto cells = split(row, " | ");
        EXPECT_GE(cells.size(), 3u) << row;
        if (cells.size() >= 3) {
            const std::string names = cells[0].substr(2);
            // A row that lists its keys with " / " also splits its defaults on " / ": "`a` / `b`"
            // with "`1` / `2`" gives a=1 and b=1... rather a=1 and b=2.
            addMqttRow(keys, names, cells[1], names.find(" / ") != std::string::npos ? " / " : ", ");
        }
    }
    return keys;
}

Keys mqttManPageKeys() {
    std::istringstream lines(manPageSection(".SH MQTT LAYER CONFIGURATION"));
    // The " (default X)" suffix is optional. An entry without one is read as "unset", which
    // plainDefault turns into "".
    const std::regex entry(R"(^(.*?)(?: \(defaults? (.*)\))?$)");
    Keys keys;
    std::string line;
    bool afterTp = false;
    while (std::getline(lines, line)) {
        // Entries here may be either ".B" or ".BR" right after ".TP". The arguments start after
        // the macro name's space, and no subsection prefix is added.
        if (afterTp && (line.rfind(".BR ", 0) == 0 || line.rfind(".B ", 0) == 0)) {
            const std::string joined = joinedArguments(line.substr(line.find(' ') + 1));
            std::smatch m;
            if (std::regex_match(joined, m, entry)) {
                addMqttRow(keys, m[1], m[2].matched ? m[2].str() : "unset", ", ");
            }
        }
        afterTp = line == ".TP";
    }
    return keys;
}

}  // namespace

TEST(SettingKeysDocTest, TheDocumentsMqttTablesMatchTheLayersKeyTable) {
    const Keys table = mqttTableKeys();
    EXPECT_EQ(mqttReadmeKeys(), table);
    EXPECT_EQ(mqttManPageKeys(), table);
}
