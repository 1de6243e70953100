// The log file's reopen on SIGHUP, and the journal's copy of warnings and errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proc/LogFile.h"
#include "TestSupport.h"

namespace {

using orvvpp::proc::LogFile;
using vppcmd_test::readFile;

// Each test gets its own temporary folder, and TearDown removes the "dez" logger from spdlog's
// registry, so the next test's open starts with no logger of that name registered.
class LogFileTest : public ::testing::Test {
protected:
    void TearDown() override { spdlog::drop("dez"); }
    vppcmd_test::TempDir dir;
};

TEST_F(LogFileTest, ReopenStartsANewFileWhereTheOldOneWasMovedAway) {
    LogFile file;
    const std::string path = dir.path() + "/log/dez.log";
    // The 1 << 20 byte limit (1048576) is far above the few lines written, so rotation plays no
    // part in this test.
    auto logger = file.open(path, 1 << 20, 3);
    EXPECT_EQ(spdlog::get("dez"), logger);
    logger->info("before");
    // Flushing before the rename puts "before" on disk. The rename moves the file that is still
    // open, and the logger's descriptor keeps pointing at the moved file.
    logger->flush();
    std::filesystem::rename(path, path + ".1");

    std::string error;
    // Reopen must create a fresh file at the old path. Without it, "after" would follow "before"
    // into the ".1" file.
    ASSERT_TRUE(file.reopen(error)) << error;
    logger->info("after");
    logger->flush();

    // " I : " is how the pattern writes an info line, so this also checks the level letter and the
    // layout.
    EXPECT_NE(readFile(path + ".1").find(" I : before\n"), std::string::npos);
    EXPECT_EQ(readFile(path + ".1").find("after"), std::string::npos);
    // The same pattern as before the reopen.
    const std::string fresh = readFile(path);
    EXPECT_NE(fresh.find(" I : after\n"), std::string::npos) << fresh;
    EXPECT_EQ(fresh.find("before"), std::string::npos);
}

TEST_F(LogFileTest, ReopenThatFailsKeepsWritingToTheOpenFile) {
    LogFile file;
    const std::string folder = dir.path() + "/log";
    const std::string path = folder + "/dez.log";
    auto logger = file.open(path, 1 << 20, 3);
    // Renaming the whole folder leaves the open descriptor valid, so later writes still land in
    // moved/dez.log.
    std::filesystem::rename(folder, dir.path() + "/moved");
    // A plain file where the folder was: the new file cannot be made.
    std::ofstream(folder) << "not a folder\n";

    std::string error;
    // A failed reopen returns false and fills in the message. The logger must keep its old,
    // still-open file rather than lose its sink.
    EXPECT_FALSE(file.reopen(error));
    EXPECT_FALSE(error.empty());
    logger->info("still here");
    logger->flush();
    EXPECT_NE(readFile(dir.path() + "/moved/dez.log").find("still here"), std::string::npos);
}

// Other threads log while the main thread reopens: no line is lost or torn.
TEST_F(LogFileTest, ReopenWhileOtherThreadsLogLosesNoLine) {
    LogFile file;
    const std::string path = dir.path() + "/dez.log";
    // 1 << 24 bytes (16777216) is well above what 4 × 500 short lines need, so every line ends up
    // in one of the renamed parts or the last file.
    auto logger = file.open(path, 1 << 24, 3);
    constexpr int THREADS = 4;
    constexpr int LINES = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&logger, t] {
            for (int i = 0; i < LINES; ++i) {
                logger->info("line {} {}", t, i);
            }
        });
    }
    std::vector<std::string> parts;
    // Five rename-and-reopen rounds run while the writers log, giving parts dez.log.0 to dez.log.4
    // plus the final dez.log.
    for (int r = 0; r < 5; ++r) {
        const std::string moved = path + "." + std::to_string(r);
        std::filesystem::rename(path, moved);
        parts.push_back(moved);
        std::string error;
        ASSERT_TRUE(file.reopen(error)) << error;
    }
    // Joining before the flush makes sure every writer's lines were handed to the logger before
    // the files are read.
    for (auto& w : writers) {
        w.join();
    }
    logger->flush();
    parts.push_back(path);
    int lines = 0;
    for (const auto& part : parts) {
        std::istringstream text(readFile(part));
        for (std::string line; std::getline(text, line);) {
            // A torn or interleaved line would lack the whole " I : line " prefix. The total of
            // THREADS * LINES (2000) shows no line was lost or written twice.
            EXPECT_NE(line.find(" I : line "), std::string::npos) << line;
            ++lines;
        }
    }
    EXPECT_EQ(lines, THREADS * LINES);
}

TEST_F(LogFileTest, JournalIsStderrOnlyWhenTheStreamMatches) {
    unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(LogFile::journalIsStderr());
    struct stat st {};
    ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
    // JOURNAL_STREAM holds "device:inode" in decimal. A match with stderr's own fstat is the only
    // value that should count.
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", mine.c_str(), 1);
    EXPECT_TRUE(LogFile::journalIsStderr());
    // The right device with an inode off by one is a different stream and must not match.
    setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1)).c_str(), 1);
    EXPECT_FALSE(LogFile::journalIsStderr());
    setenv("JOURNAL_STREAM", "garbage", 1);
    EXPECT_FALSE(LogFile::journalIsStderr());
    // Unset so that later tests do not see this process's stderr named as the journal.
    unsetenv("JOURNAL_STREAM");
}

// stderr sent to a file that JOURNAL_STREAM names, as systemd sets it up, for one test.
class JournalCapture {
public:
    // Flushing first sends text already buffered to the real stderr. The saved dup lets the
    // destructor put it back, and closing fd is harmless because dup2 left STDERR_FILENO pointing
    // at the file. JOURNAL_STREAM then names that file's device and inode, so journalIsStderr
    // matches it.
    explicit JournalCapture(const std::string& path) : _path(path) {
        std::fflush(stderr);
        _saved = dup(STDERR_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        ::close(fd);
        struct stat st {};
        fstat(STDERR_FILENO, &st);
        setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    }
    // Flush before restoring, so nothing buffered for the capture file goes to the real stderr
    // afterwards.
    ~JournalCapture() {
        std::fflush(stderr);
        dup2(_saved, STDERR_FILENO);
        ::close(_saved);
        unsetenv("JOURNAL_STREAM");
    }
    // Flushes first so text still in stdio's buffer is in the file before it is read.
    std::string text() const {
        std::fflush(stderr);
        return readFile(_path);
    }

private:
    std::string _path;
    // Holds the duplicate of the original stderr from the constructor until the destructor
    // restores it.
    int _saved = -1;
};

// What an operator must act on reaches the journal whatever the log level; routine warnings
// and everything below a warning stay in the file, where the level alone decides.
TEST_F(LogFileTest, JournalTakesWarningsAndErrorsButNotRoutineOnesWhateverTheLevel) {
    // fileLevel is the level set on the file, and inFile lists the lines expected there. The
    // journal's text is the same for every case.
    struct Case {
        spdlog::level::level_enum fileLevel;
        std::vector<std::string> inFile;
    };
    // At info, everything but debug reaches the file; at err, only the error does; at off, nothing
    // does.
    const std::vector<Case> cases = {
        {spdlog::level::info, {"I : info line", "W : warning line", "E : error line", "W : routine warning"}},
        {spdlog::level::err, {"E : error line"}},
        {spdlog::level::off, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileLevel);
        // One file per level, so one case's lines cannot satisfy another's checks.
        const std::string path = dir.path() + "/dez-" + std::to_string(c.fileLevel) + ".log";
        // The capture is in place before the LogFile opens. The assert right after open confirms
        // that copying to the journal is on.
        JournalCapture journal(path + ".journal");
        LogFile file;
        auto logger = file.open(path, 1 << 20, 3);
        ASSERT_TRUE(file.copiesToJournal());
        file.setLevel(c.fileLevel);

        logger->debug("debug line");
        logger->info("info line");
        logger->warn("warning line");
        logger->error("error line");
        // Passing LogFile::ROUTINE as spdlog's source location marks this warning so it stays out
        // of the journal while still going to the file.
        logger->log(LogFile::ROUTINE, spdlog::level::warn, "routine warning");
        logger->flush();

        // <4> and <3> are the syslog priorities for warning and error. Debug, info and the routine
        // warning must be absent whatever the file level.
        EXPECT_EQ(journal.text(), "<4>vppcmd: warning line\n<3>vppcmd: error line\n");
        const std::string written = readFile(path);
        for (const auto& line : c.inFile) {
            EXPECT_NE(written.find(line), std::string::npos) << line << " in\n" << written;
        }
        // Counting newlines catches extra lines, such as the debug one, that the find checks alone
        // would miss.
        EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), static_cast<long>(c.inFile.size())) << written;
        // Dropped inside the loop because the next case opens a logger under the same name.
        spdlog::drop("dez");
    }
}

}  // namespace

namespace {

// Masks with 07777 to keep the permission bits, including setuid, setgid and sticky, without the
// file-type bits. A failed stat is reported and yields 0.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The files hold every command and result: group-readable at most, whatever the umask, for
// the first file, a rotated one and one made by a reopen; and the folders made for them 0750,
// at the start and by a reload that names a new folder.
TEST_F(LogFileTest, FilesAndFoldersItMakesHaveTheirModesUnderAnOpenUmask) {
    // Umask 022 alone would leave files group- and world-readable (0644) and folders 0755. The
    // 0640 and 0750 expected below therefore have to come from LogFile itself.
    const mode_t saved = ::umask(022);
    LogFile file;
    const std::string path = dir.path() + "/var/log/vpp/dez.log";
    auto logger = file.open(path, 200, 2);
    for (int i = 0; i < 20; ++i) {  // past 200 bytes: rotated
        logger->info("a line long enough to rotate the file soon {}", i);
    }
    logger->flush();
    // Moving the file away makes the reopen below create a new dez.log, whose mode is checked too.
    std::filesystem::rename(path, dir.path() + "/moved.log");
    std::string error;
    EXPECT_TRUE(file.reopen(error)) << error;
    const std::string moved = dir.path() + "/srv/orv/log/dez.log";
    // The four-argument reopen names a path whose folders /srv, /srv/orv and /srv/orv/log do not
    // exist yet.
    EXPECT_TRUE(file.reopen(moved, 200, 2, error)) << error;
    ::umask(saved);

    EXPECT_EQ(modeOf(dir.path() + "/var"), 0750u);
    EXPECT_EQ(modeOf(dir.path() + "/var/log/vpp"), 0750u);
    for (const char* folder : {"/srv", "/srv/orv", "/srv/orv/log"}) {
        EXPECT_EQ(modeOf(dir.path() + folder), 0750u) << folder;
    }
    EXPECT_EQ(modeOf(moved), 0640u);
    EXPECT_EQ(modeOf(path), 0640u);
    // The rotated file takes its index before the extension: dez.log becomes dez.1.log.
    EXPECT_EQ(modeOf(dir.path() + "/var/log/vpp/dez.1.log"), 0640u);
    EXPECT_EQ(modeOf(dir.path() + "/moved.log"), 0640u);
}

TEST_F(LogFileTest, AnExistingFileLosesWhatGroupAndOthersShouldNotHaveAndKeepsTheRest) {
    // 0644 loses only the world-read bit and becomes 0640; 0600 has nothing to take away and stays
    // 0600, because bits are removed, never added.
    for (const auto& [before, after] : std::vector<std::pair<unsigned, unsigned>>{{0644, 0640}, {0600, 0600}}) {
        const std::string path = dir.path() + "/dez-" + std::to_string(before) + ".log";
        std::ofstream(path) << "old\n";
        ASSERT_EQ(::chmod(path.c_str(), before), 0);
        LogFile file;
        file.open(path, 1 << 20, 2);
        // std::oct prints the starting mode in octal in the failure message.
        EXPECT_EQ(modeOf(path), after) << std::oct << before;
        spdlog::drop("dez");
    }
}

}  // namespace
