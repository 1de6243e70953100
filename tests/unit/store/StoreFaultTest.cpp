// The store against a failing disk, files that are not its own, a second daemon and power cuts
// at random points. Test thread and the store's writer thread.
#include <sqlite3.h>
#include <unistd.h>
#include <thread>
#include <csignal>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <set>

#include "PowerCutVfs.h"
#include "StoreFixture.h"

namespace vppcmd_test {
namespace {

using orvvpp::store::CommandRecord;
using orvvpp::store::Done;
using orvvpp::store::ResultStore;

// Runs SQL statements on the file at path through its own connection, outside any store, to build
// files the store must judge. A failed ASSERT here ends only this helper, not the calling test,
// while a failed statement is reported with SQLite's message.
void sql(const std::string& path, const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Looks only at the first entry handed with this text and answers whether it carried a nonzero
// tag. Later entries with the same text are ignored, and a text never handed gives false. In these
// tests a tag is expected only while the store is on disk.
bool tagged(const TestLink& link, const std::string& text) {
    for (const Handed& h : link.handed()) {
        if (h.text == text) return h.tag != 0;
    }
    return false;
}

// Unlike tagged, this checks every entry with the text and is true if any one has the wanted tag
// state. So a text handed once with a tag and once without satisfies both queries.
bool handedAs(const TestLink& link, const std::string& text, bool withTag) {
    for (const Handed& h : link.handed()) {
        if (h.text == text && (h.tag != 0) == withTag) return true;
    }
    return false;
}

TEST_F(StoreTest, DiskFaultsPutTheStoreOnMemoryUntilTheyEnd) {
    // Zero in writeCode or syncCode means that kind of call is not failed. Fault is the exact text
    // that fault() must report and the log must carry once.
    struct Case {
        int writeCode;
        int syncCode;
        const char* fault;
    };
    const Case cases[] = {
        {SQLITE_FULL, 0, "store: disk full, results kept in memory"},
        {SQLITE_IOERR_WRITE, 0, "store: I/O error, results kept in memory"},
        {0, SQLITE_IOERR_FSYNC, "store: I/O error, results kept in memory"},
    };
    // Each case builds a new store on the same path and removes the file at its end, so the next
    // case starts with no file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // The VFS is one object for the whole process. Both fail settings are set back to 0 within
        // the case, or the next case would start already at fault.
        auto& vfs = PowerCutVfs::instance();
        auto o = options();
        o.vfs = PowerCutVfs::name;
        log.clear();
        link.clear();
        ResultStore store(o, link, log.logger());
        store.open();
        store.start();
        store.keepResult("before");
        // "before" handed with a tag proves the store was on disk before any fault is injected.
        ASSERT_TRUE(waitFor([&] { return tagged(link, "before"); }));
        vfs.failWrites(c.writeCode);
        vfs.failSyncs(c.syncCode);
        // Five results while the fault holds. Waiting for the last one to be handed without a tag
        // shows the store went on handing results from memory.
        for (int i = 0; i < 5; ++i) store.keepResult("during " + std::to_string(i));
        ASSERT_TRUE(waitFor([&] { return handedAs(link, "during 4", false); }));
        EXPECT_EQ(store.fault(), c.fault);
        // This is the call expected to raise figures().errors. The results kept in memory during
        // the fault are not counted, so errors stays at 1 through recovery and through "after".
        store.recordCommands({{store.newRecordId(), "c"}});  // at fault: returns at once
        ASSERT_TRUE(waitFor([&] { return store.figures().errors == 1; }));
        // Clearing both faults lets the store's retry find the disk again. The fixture sets
        // retryInterval to 50 ms, so fault() turns empty and the back-on-disk line is logged.
        vfs.failWrites(0);
        vfs.failSyncs(0);
        ASSERT_TRUE(waitFor([&] { return store.fault().empty(); }));
        EXPECT_EQ(log.count(c.fault), 1u);  // one line for the change, not one per result
        EXPECT_TRUE(log.contains("store: back on disk: " + path()));
        store.keepResult("after");
        ASSERT_TRUE(waitFor([&] { return tagged(link, "after"); }));
        EXPECT_EQ(store.figures().errors, 1u);
        store.close();
        std::filesystem::remove(path());
    }
}

TEST_F(StoreTest, FilesNotItsOwnAreSetAsideAndANewStoreServes) {
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* aside;
    };
    // Writes a real store of 50 results of 3000 bytes each, about 150000 bytes in all, so the file
    // reaches well past the overwritten range. It then covers 8192 bytes at offset 3 * 4096 =
    // 12288 with one fill byte. The inner scope closes the store before the file is opened.
    auto damaged = [&] {
        {
            ResultStore store(options(), link, log.logger());
            store.open();
            for (int i = 0; i < 50; ++i) store.keepResult(std::string(3000, 'a' + i % 26));
            store.close();
        }
        std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(3 * 4096);
        file << std::string(8192, '\x5a');
    };
    // Unreadable bytes and a damaged page are set aside as corrupt. A valid SQLite file with an
    // unrelated table is set aside as foreign, and so is one with the store's table names,
    // application_id and user_version but other columns.
    const Case cases[] = {
        {"not SQLite", [&] { dir.write("store.db", std::string(10000, 'q')); }, ".corrupt-"},
        {"a damaged page", damaged, ".corrupt-"},
        {"another program's", [&] { sql(path(), "CREATE TABLE t(x); INSERT INTO t VALUES(1)"); }, ".foreign-"},
        {"the store's names and version, other columns",
         [&] {
             sql(path(), "CREATE TABLE results(id INTEGER PRIMARY KEY, body TEXT, at INTEGER);"
                         "CREATE TABLE commands(id INTEGER PRIMARY KEY, text BLOB NOT NULL);"
                         "PRAGMA application_id=1448104019; PRAGMA user_version=1");
         },
         ".foreign-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // The bytes before open, compared below with the set-aside copy, show that the file was
        // moved unchanged.
        const std::string before = readFile(path());
        link.clear();
        ResultStore store(options(), link, log.logger());
        // open() returns the records left over; a store that replaced a set-aside file has none.
        // The move itself is the one error in figures().
        EXPECT_TRUE(store.open().empty());
        store.start();
        EXPECT_EQ(store.fault(), "");
        EXPECT_EQ(store.figures().errors, 1u);
        // The file itself, and the journal that SQLite opened beside it while looking.
        std::vector<std::string> aside;
        for (const auto& name : filesLike(c.aside)) {
            if (name.find("-wal") == std::string::npos) aside.push_back(name);
        }
        // Exactly one non-journal file must carry the marker, so a missing or a second set-aside
        // copy fails the case.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readFile(dir.path() + "/" + aside[0]), before);
        store.keepResult("new");
        ASSERT_TRUE(waitFor([&] { return tagged(link, "new"); }));
        store.close();
        // Every file with the marker is removed, journals too, so the next case's count starts
        // from zero.
        for (const auto& name : filesLike(c.aside)) std::filesystem::remove(dir.path() + "/" + name);
        std::filesystem::remove(path());
    }
}

// A journal that another database left beside a sound store: the journal is named and set
// aside, the store and its results stay.
TEST_F(StoreTest, AJournalOfAnotherDatabaseIsNamedAndTheStoreStays) {
    {
        // A sound store holding "kept" is closed first, so the next start has a result to hand out
        // again.
        ResultStore store(options(), link, log.logger());
        store.open();
        store.keepResult("kept");
        store.close();
    }
    const std::string other = dir.path() + "/other.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    // WAL mode with automatic checkpoints off keeps the 5000-byte row in other.db-wal instead of
    // moving it into other.db.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x);"
                               "INSERT INTO t VALUES(randomblob(5000))",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Without this, closing the last connection could checkpoint and remove the WAL, leaving
    // nothing to copy.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db);
    // The copied journal under store.db-wal holds frames of another database beside a sound store
    // file.
    std::filesystem::copy_file(other + "-wal", path() + "-wal");
    link.clear();
    ResultStore store(options(), link, log.logger());
    store.open();
    store.start();
    EXPECT_EQ(store.fault(), "");
    // "kept" handed with a tag shows that the store file itself was opened, not replaced.
    ASSERT_TRUE(waitFor([&] { return tagged(link, "kept"); }));
    EXPECT_TRUE(log.contains("the journal " + path() + "-wal is not this file's"));
    // One set-aside journal, no second foreign copy of store.db and no corrupt copy: only the
    // journal moved.
    EXPECT_EQ(filesLike(".foreign-journal-").size(), 1u);
    EXPECT_TRUE(filesLike("store.db.foreign-2").empty());
    EXPECT_TRUE(filesLike(".corrupt-").empty());
}

TEST_F(StoreTest, ANewerFileStaysUntouched) {
    {
        ResultStore store(options(), link, log.logger());
        store.open();
        store.keepResult("old");
        store.close();
    }
    // Only user_version is raised, to 2; the rest of the file is the store's own.
    sql(path(), "PRAGMA user_version=2");
    const std::string before = readFile(path());
    link.clear();
    {
        ResultStore store(options(), link, log.logger());
        EXPECT_TRUE(store.open().empty());
        store.start();
        EXPECT_EQ(store.fault(), "store: " + path() + " was written by a newer version, results kept in memory");
        store.keepResult("r");
        // "r" handed without a tag shows the store runs from memory and does not write into the
        // newer file.
        ASSERT_TRUE(waitFor([&] { return handedAs(link, "r", false); }));
        store.close();
    }
    // Equal bytes after close show the file was neither written nor set aside.
    EXPECT_EQ(readFile(path()), before);
    EXPECT_TRUE(filesLike(".corrupt-").empty());
}

TEST_F(StoreTest, ASecondDaemonRunsOnMemoryUntilTheFirstLetsGo) {
    auto first = std::make_unique<ResultStore>(options(), link, log.logger());
    first->open();
    first->start();
    TestLink secondLink;
    // A separate link lets each store's handed results be told apart.
    ResultStore second(options(), secondLink, log.logger());
    second.open();
    second.start();
    const std::string inUse = "store: " + path() + " is in use by another daemon, results kept in memory";
    EXPECT_EQ(second.fault(), inUse);
    EXPECT_EQ(log.count(inUse), 1u);
    second.keepResult("second");
    first->keepResult("first");
    // While both run, the second store hands its result untagged from memory and the first still
    // hands its own result with a tag.
    ASSERT_TRUE(waitFor([&] { return handedAs(secondLink, "second", false) && tagged(link, "first"); }));
    first->close();
    // Destroying the first store frees the file, and the second store's retry finds it within the
    // retry interval.
    first.reset();
    ASSERT_TRUE(waitFor([&] { return second.fault().empty(); }));
    second.keepResult("second again");
    ASSERT_TRUE(waitFor([&] { return tagged(secondLink, "second again"); }));
}

// A first start killed at a random moment while it makes the file: the next start finds no
// file, an empty one or a whole store, never one that it sets aside as foreign.
TEST_F(StoreTest, AFirstStartKilledWhileItMakesTheFileLeavesNothingForeign) {
    std::mt19937 random(20261214);
    int killed = 0;
    for (int round = 0; round < 150; ++round) {
        // Each round forks a child that only opens a store on a path with no file. The parent
        // ignores the child's exit code and counts only whether the signal ended it.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ResultStore store(options(), link, log.logger());
            store.open();
            // _exit runs no destructors, so the store is left exactly as open() left it.
            _exit(store.fault().empty() ? 0 : 1);
        }
        // The child is killed after a random 0 to 15000 µs. A child that had already exited is
        // reaped the same way and is not counted.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 15000)(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        killed += WIFSIGNALED(status) ? 1 : 0;
        log.clear();
        {
            ResultStore store(options(), link, log.logger());
            store.open();
            // Whatever state the kill left, the next start must report no fault and log nothing
            // foreign.
            ASSERT_EQ(store.fault(), "") << "round " << round;
            ASSERT_FALSE(log.contains("foreign")) << "round " << round;
            store.close();
        }
        // All store.db files, journals included, are removed so each child starts with no file.
        for (const auto& name : filesLike("store.db")) std::filesystem::remove(dir.path() + "/" + name);
    }
    std::cerr << killed << " of 150 first starts killed before they ended\n";
}

// Each sync mode: nothing committed is lost, and no record whose answer went out comes back
// for a failure reply that would contradict it.
TEST_F(StoreTest, PowerCutsLoseNothingThatWasCommitted) {
    // Each mode runs 30 rounds, and the generator restarts from the same seed for each mode.
    for (const auto mode : {orvvpp::store::Sync::full, orvvpp::store::Sync::normal}) {
        SCOPED_TRACE(mode == orvvpp::store::Sync::full ? "full" : "normal");
        auto& vfs = PowerCutVfs::instance();
        std::mt19937 random(20261214);
        auto o = options();
        o.vfs = PowerCutVfs::name;
        o.sync = mode;
        o.syncEvery = std::chrono::milliseconds(5);
        std::set<std::string> answered;          // commands whose answer went out
        std::set<std::string> mustReturn;        // handed with a tag, never acknowledged
        std::set<std::string> mayReturn;         // acknowledged: its deletion may not have been synced
        std::map<std::string, std::string> recorded;  // command text -> the text of its answer, if kept
        // Each round opens what the last cut left and checks it against the last round's sets. It
        // then takes random steps, freezes the VFS, notes what was out and closes. Finally it
        // restores the disk with a drawn share kept.
        for (int round = 0; round < 30; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            link.clear();
            ResultStore store(o, link, log.logger());
            auto left = store.open();
            ASSERT_EQ(store.fault(), "");
            ASSERT_TRUE(filesLike(".corrupt-").empty());
            std::set<std::string> leftCommands;
            for (const auto& record : left) {
                leftCommands.insert(record.text);
                // A command whose answer was handed before the cut must not return as a record, or
                // it would be failed after being answered.
                EXPECT_EQ(answered.count(record.text), 0u) << record.text << ": answered, and would be failed now";
            }
            // Cleared only after the comparison above, since it describes the previous round.
            answered.clear();
            store.start();
            // What was committed before the cut is back: the results come first, the records at open.
            ASSERT_TRUE(waitFor([&] {
                std::set<std::string> back;
                for (const auto& text : texts()) back.insert(text);
                return std::includes(back.begin(), back.end(), mustReturn.begin(), mustReturn.end());
            }));
            std::set<std::string> back;
            for (const auto& text : texts()) back.insert(text);
            // Each command recorded last round must be accounted for. Either its record came back
            // at open, or its answer was handed again, or its answer was acknowledged. A command
            // recorded with no answer therefore has to come back as a record.
            for (const auto& [command, answer] : recorded) {
                EXPECT_TRUE(leftCommands.count(command) != 0 || back.count(answer) != 0 || mayReturn.count(answer) != 0)
                    << command;
            }
            std::vector<std::uint64_t> stale;
            // Passing the left records' ids to forgetCommands keeps them from returning again in
            // later rounds, where they would not match that round's sets.
            for (const auto& record : left) stale.push_back(record.id);
            store.forgetCommands(stale);
            mustReturn.clear();
            mayReturn.clear();
            recorded.clear();
            const int steps = std::uniform_int_distribution<int>(0, 40)(random);
            for (int step = 0; step < steps; ++step) {
                const std::string name = std::to_string(round) + "." + std::to_string(step);
                // Each step does one of three things. It records a command and, half the time,
                // keeps its answer tied to the record id. Or it keeps a plain result. Or it
                // acknowledges one handed tagged result picked at random.
                switch (random() % 3) {
                    case 0: {
                        const CommandRecord record{store.newRecordId(), "command " + name};
                        store.recordCommands({record});
                        recorded[record.text] = "answer " + name;
                        if (random() % 2 == 0) store.keepResult("answer " + name, record.id);
                        break;
                    }
                    case 1: store.keepResult("result " + name); break;
                    default: {
                        auto handed = link.handed();
                        if (!handed.empty()) {
                            const Handed& h = handed[random() % handed.size()];
                            // insert().second makes sure each text is acknowledged at most once.
                            // Only tagged entries are passed to done.
                            if (h.tag != 0 && mayReturn.insert(h.text).second) store.done(h.tag, Done::acknowledged);
                        }
                    }
                }
            }
            // Freezing the VFS marks the cut. Everything handed with a tag by now and not
            // acknowledged goes into mustReturn.
            vfs.freeze();
            for (const Handed& h : link.handed()) {
                if (h.tag != 0 && mayReturn.count(h.text) == 0) mustReturn.insert(h.text);
            }
            // A recorded command counts as answered once its answer text was handed in any form,
            // tagged or not.
            for (const auto& [command, answer] : recorded) {
                const auto handed = link.handed();
                if (std::any_of(handed.begin(), handed.end(), [&](const Handed& h) { return h.text == answer; })) {
                    answered.insert(command);
                }
            }
            store.close();
            const double keep[] = {0.0, 0.5, 1.0};
            // The kept share is drawn each round from 0, 0.5 and 1.0.
            vfs.restore(random, keep[random() % 3]);
        }
        // The files are removed after each mode's rounds, so the next mode starts with no file.
        for (const auto& name : filesLike("store.db")) std::filesystem::remove(dir.path() + "/" + name);
    }
}

}  // namespace
}  // namespace vppcmd_test
