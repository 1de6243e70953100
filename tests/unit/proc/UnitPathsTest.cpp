// The installed unit's writable folders, against which --check-config holds log_dir.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc/UnitPaths.h"
#include "TestSupport.h"

namespace {

using orvvpp::proc::folderOutsideUnit;
using orvvpp::proc::logDirOutsideUnit;

// The packaged unit uses strict protection and a ReadWritePaths entry with systemd's "-" prefix.
// It also has a backslash-continued line the parse has to get past.
constexpr const char* PACKAGED = R"([Unit]
Description=test

[Service]
ProtectSystem=strict
ReadWritePaths=-/var/local/orvlog
CapabilityBoundingSet=~CAP_SYS_BOOT \
  CAP_SYS_MODULE
)";

// warned says whether logDir is expected to be reported as outside the unit's writable paths.
struct Case {
    const char* name;
    std::string dropIn;  // written to /etc's vppcmd.service.d/override.conf when not empty
    std::string logDir;
    bool warned;
};

class UnitPathsTest : public ::testing::Test {
protected:
    // Two folders of systemd's search path: etc first, then lib, where the package puts it.
    std::vector<std::string> folders() const { return {dir.path() + "/etc", dir.path() + "/lib"}; }
    // Makes the parent folders first, so nested paths such as etc/vppcmd.service.d/override.conf
    // can be written.
    void write(const std::string& relative, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(dir.path() + "/" + relative).parent_path());
        dir.write(relative, text);
    }
    vppcmd_test::TempDir dir;
};

// The sibling case shows the check compares whole path components: /var/local/orvlog2 is not below
// /var/local/orvlog. An empty ReadWritePaths= clears the packaged entry, and a key under [Install]
// is not read. ProtectSystem=full leaves /srv writable but not /etc.
TEST_F(UnitPathsTest, LogDirMustLieInAWritablePathOfTheInstalledUnit) {
    const std::vector<Case> cases = {
        {"the packaged folder", "", "/var/local/orvlog", false},
        {"below it, unnormalised", "", "/var/local/orvlog/./sub/", false},
        {"elsewhere", "", "/srv/orvlog", true},
        {"a sibling with the same prefix", "", "/var/local/orvlog2", true},
        {"added by a drop-in", "[Service]\nReadWritePaths=/srv/orvlog\n", "/srv/orvlog", false},
        {"the list reset by a drop-in", "[Service]\nReadWritePaths=\nReadWritePaths=/srv\n", "/var/local/orvlog",
         true},
        {"LogsDirectory", "[Service]\nLogsDirectory=vppcmd\n", "/var/log/vppcmd", false},
        {"no strict sandbox", "[Service]\nProtectSystem=full\n", "/srv/orvlog", false},
        {"ProtectSystem=full covers /etc", "[Service]\nProtectSystem=full\n", "/etc/orvlog", true},
        {"another section's key", "[Install]\nReadWritePaths=/srv/orvlog\n", "/srv/orvlog", true},
    };
    write("lib/vppcmd.service", PACKAGED);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The etc folder is emptied each round, so only this case's drop-in applies on top of the
        // lib unit.
        std::filesystem::remove_all(dir.path() + "/etc");
        if (!c.dropIn.empty()) {
            write("etc/vppcmd.service.d/override.conf", c.dropIn);
        }
        const auto why = logDirOutsideUnit(c.logDir, folders());
        EXPECT_EQ(why.has_value(), c.warned) << why.value_or("");
        if (why) {
            // The reason must name the key to change and the unit file it came from, the one in
            // lib.
            EXPECT_NE(why->find("ReadWritePaths="), std::string::npos) << *why;
            EXPECT_NE(why->find(dir.path() + "/lib/vppcmd.service"), std::string::npos) << *why;
        }
    }
}

// The store's folder follows the same rules, and the reason names it.
TEST_F(UnitPathsTest, AnyFolderIsNamedInItsReasonAndStateDirectoryMakesItWritable) {
    write("lib/vppcmd.service", PACKAGED);
    // The label given is the start of the reason. rfind with position 0 tests that the text begins
    // with it.
    const auto why = folderOutsideUnit("/var/lib/vppcmd", "the store's folder", folders());
    ASSERT_TRUE(why);
    EXPECT_EQ(why->rfind("the store's folder /var/lib/vppcmd is read-only", 0), 0u) << *why;
    // StateDirectory=vppcmd makes /var/lib/vppcmd writable, so the same folder no longer yields a
    // reason.
    write("etc/vppcmd.service.d/override.conf", "[Service]\nStateDirectory=vppcmd\n");
    EXPECT_FALSE(folderOutsideUnit("/var/lib/vppcmd", "the store's folder", folders()));
}

TEST_F(UnitPathsTest, NoInstalledUnitNoWarningAndAnOverridingUnitWins) {
    // With no unit in either folder there is nothing to check against. A unit of the same name in
    // etc then replaces the lib one entirely, and it has no ProtectSystem.
    EXPECT_FALSE(logDirOutsideUnit("/srv/orvlog", folders()));
    write("lib/vppcmd.service", PACKAGED);
    write("etc/vppcmd.service", "[Service]\nExecStart=/bin/true\n");
    EXPECT_FALSE(logDirOutsideUnit("/srv/orvlog", folders()));
}

}  // namespace
