// The statistics file's atomic replacement and the checks of the "stats" settings.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "data/SettingData.h"
#include "proc/AtomicFile.h"
#include "stats/StatsSettings.h"

using orvvpp::data::SettingData;
using orvvpp::stats::statsSettingProblems;
using orvvpp::proc::writeFileAtomically;
using vppcmd_test::TempDir;

namespace {

// Lists the names directly in the folder. Their order is unspecified, so the tests compare only
// lists of one name.
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Wraps the section as the value of "stats" in a full settings text and parses it, expecting
// result 0. It then returns the stats checks' problems followed by the settings table's ignored
// entries, each as "key: reason". checkFolder is passed through to the stats checks.
std::vector<std::string> problemsOf(const std::string& statsSection, bool checkFolder = true) {
    int result = -1;
    const auto setting = SettingData::fromSettingText(R"({"stats":)" + statsSection + "}", result);
    EXPECT_EQ(result, 0);
    std::vector<std::string> out;
    for (const auto& problem : statsSettingProblems(*setting, checkFolder)) {
        out.push_back(problem.key + ": " + problem.reason);
    }
    // The interval's range is the settings table's, as for every number.
    for (const auto& ignored : setting->getIgnoredSettings()) {
        out.push_back(ignored.key + ": " + ignored.reason);
    }
    return out;
}

}  // namespace

// An atomic write must replace the contents whole, leave mode 0644 and leave only the target in
// the folder, with no temporary file beside it.
TEST(StatsFileTest, ReplacesTheWholeFileReadableByOthersAndLeavesNoTemporary) {
    TempDir dir;
    const std::string path = dir.write("vppcmd.prom", "old text\n");
    std::string error;
    ASSERT_TRUE(writeFileAtomically(path, "new text\n", error)) << error;
    EXPECT_EQ(vppcmd_test::readFile(path), "new text\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared, 0777 of them.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"vppcmd.prom"});
}

TEST(StatsFileTest, AFailureLeavesTheOldFileAndSaysWhy) {
    TempDir dir;
    std::string error;
    // Writing into a folder that does not exist fails, and the error carries the system's text for
    // ENOENT.
    EXPECT_FALSE(writeFileAtomically(dir.path() + "/missing/vppcmd.prom", "text", error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

    // The target is a folder: the rename fails and the temporary file goes again.
    std::filesystem::create_directory(dir.path() + "/taken.prom");
    // Here the failure comes at the rename step. The error names it, and the folder listing shows
    // the temporary file was removed.
    EXPECT_FALSE(writeFileAtomically(dir.path() + "/taken.prom", "text", error));
    EXPECT_NE(error.find("rename"), std::string::npos) << error;
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"taken.prom"});
}

TEST(StatsSettingsTest, TopicIntervalAndFolderProblems) {
    TempDir dir;
    const std::string folder = dir.path();
    struct Case {
        std::string section;
        std::vector<std::string> problems;
    };
    // A 65536-byte topic is one byte over the 65535 most. Interval -3 together with topic "#"
    // shows both problems reported, the topic's first. A file path ending in "/" is refused as a
    // folder.
    const std::vector<Case> cases = {
        {"{}", {}},
        {R"({"topic":"fleet/gw-1/stats","interval":1,"file":")" + folder + R"(/vppcmd.prom"})", {}},
        {R"({"topic":"fleet/+/stats"})", {"stats.topic: a topic to publish on holds no wildcard (+ or #)"}},
        {R"({"topic":"fleet/#"})", {"stats.topic: a topic to publish on holds no wildcard (+ or #)"}},
        {R"({"topic":"$SYS/vppcmd"})", {"stats.topic: topics that begin with $ belong to the broker"}},
        {R"({"topic":"a\u0000b"})", {"stats.topic: a topic holds no NUL character"}},
        {R"({"topic":")" + std::string(65536, 'x') + R"("})", {"stats.topic: 65536 bytes long, the most is 65535"}},
        {R"({"interval":0})", {"stats.interval: must be at least 1, found 0"}},
        {R"({"interval":-3,"topic":"#"})",
         {"stats.topic: a topic to publish on holds no wildcard (+ or #)", "stats.interval: must be at least 1, found -3"}},
        {R"({"file":")" + folder + R"(/none/vppcmd.prom"})",
         {"stats.file: the folder " + folder + "/none: No such file or directory"}},
        {R"({"file":")" + folder + R"(/"})", {"stats.file: " + folder + "/: names a folder, not a file"}},
    };
    for (const Case& c : cases) {
        // The section is cut to 80 characters in the message, so the 65536-byte topic case stays
        // readable.
        EXPECT_EQ(problemsOf(c.section), c.problems) << c.section.substr(0, 80);
    }
    // The start learns of the folder by writing.
    EXPECT_TRUE(problemsOf(R"({"file":"/nonexistent/vppcmd.prom"})", false).empty());
}
