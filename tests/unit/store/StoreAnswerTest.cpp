// The store never lets a restart contradict an answer that went out: answers given while the disk
// was away, and commits that failed at their sync. Test thread, the store's writer and, for a
// kill, a child process.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "PowerCutVfs.h"
#include "StoreFixture.h"

namespace vppcmd_test {
namespace {

using orvvpp::store::CommandRecord;
using orvvpp::store::ResultStore;

std::size_t countOf(const TestLink& link, const std::string& text, bool withTag) {
    std::size_t n = 0;
    for (const Handed& h : link.handed()) {
        n += h.text == text && (h.tag != 0) == withTag ? 1 : 0;
    }
    return n;
}

// How the run that met the fault ends.
enum class End { stop, kill };

// Runs `body` on a store of `o` and ends it as `end` says: a stop closes it; a kill ends a child
// process that ran it, without any close. The outcome is the body's (or the child's) success.
template <typename Body>
void runAndEnd(End end, const orvvpp::store::Options& o, TestLink& link, CapturedLog& log, Body body) {
    if (end == End::stop) {
        ResultStore store(o, link, log.logger());
        store.open();
        store.start();
        ASSERT_TRUE(body(store));
        store.close();
        return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PowerCutVfs::instance();
        auto* store = new ResultStore(o, link, log.logger());  // never closed: the process dies
        store->open();
        store->start();
        _exit(body(*store) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(StoreTest, AnAnswerGivenWhileTheDiskIsAwayIsNotContradictedAfterARestart) {
    struct Case {
        const char* name;
        int writeCode;
        int syncCode;
        End end;
    };
    const Case cases[] = {
        {"disk full, stopped", SQLITE_FULL, 0, End::stop},
        {"disk full, killed", SQLITE_FULL, 0, End::kill},
        {"failing sync, stopped", 0, SQLITE_IOERR_FSYNC, End::stop},
        {"failing sync, killed", 0, SQLITE_IOERR_FSYNC, End::kill},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        o.vfs = PowerCutVfs::name;
        o.retryInterval = std::chrono::hours(1);  // the disk stays away until the restart
        PowerCutVfs::instance();
        link.clear();
        runAndEnd(c.end, o, link, log, [&](ResultStore& store) {
            const CommandRecord record{store.newRecordId(), "command"};
            store.recordCommands({record});
            auto& vfs = PowerCutVfs::instance();
            vfs.failWrites(c.writeCode);
            vfs.failSyncs(c.syncCode);
            store.keepResult("answer", record.id);
            // Out from memory: the server has its answer.
            return waitFor([&] { return countOf(link, "answer", false) == 1; }) && !store.fault().empty();
        });
        PowerCutVfs::instance().reset();
        link.clear();
        ResultStore store(o, link, log.logger());
        const auto left = store.open();
        EXPECT_EQ(store.fault(), "");
        EXPECT_TRUE(left.empty()) << "a failure reply would contradict the answer";
        store.start();
        store.keepResult("later");
        ASSERT_TRUE(waitFor([&] { return countOf(link, "later", true) == 1; }));
        EXPECT_EQ(countOf(link, "answer", true), 0u) << "the answer would go out twice";
        store.close();
        for (const auto& name : filesLike("store.db")) std::filesystem::remove(dir.path() + "/" + name);
    }
}

// A commit whose sync failed may still be in the journal: at the reopen in the same run its rows,
// which went out from memory, are not handed over again.
TEST_F(StoreTest, ACommitThatFailedAtItsSyncIsNotSentAgainAtTheReopen) {
    auto o = options();
    o.vfs = PowerCutVfs::name;
    auto& vfs = PowerCutVfs::instance();
    ResultStore store(o, link, log.logger());
    store.open();
    store.start();
    const CommandRecord record{store.newRecordId(), "command"};
    store.recordCommands({record});
    vfs.failSyncs(SQLITE_IOERR_FSYNC);
    store.keepResult("answer", record.id);
    store.keepResult("result");
    ASSERT_TRUE(waitFor([&] { return countOf(link, "result", false) == 1; }));
    EXPECT_EQ(countOf(link, "answer", false), 1u);
    vfs.failSyncs(0);
    ASSERT_TRUE(waitFor([&] { return store.fault().empty(); }));
    store.keepResult("later");
    ASSERT_TRUE(waitFor([&] { return countOf(link, "later", true) == 1; }));
    EXPECT_EQ(countOf(link, "answer", true), 0u);
    EXPECT_EQ(countOf(link, "result", true), 0u);
    EXPECT_EQ(store.figures().commands, 0u);
    store.close();
    link.clear();
    ResultStore again(o, link, log.logger());
    EXPECT_TRUE(again.open().empty());
}

// A sync that stalls (a dying card): the main loop's wait for its records stays bounded and lets
// it feed the watchdog meanwhile, and a thread that must never wait on the disk (the network
// thread) hands its result over and goes on.
TEST_F(StoreTest, AStalledSyncHoldsNoThreadThatMustNotWait) {
    auto o = options();
    o.vfs = PowerCutVfs::name;
    o.commandWait = std::chrono::milliseconds(1500);
    auto& vfs = PowerCutVfs::instance();
    ResultStore store(o, link, log.logger());
    store.open();
    store.start();
    vfs.stallSyncs(true);
    std::atomic<bool> handedOver{false};
    std::thread network([&] {
        ResultStore::neverWaitHere();
        store.keepResult("refused");
        handedOver = true;
    });
    EXPECT_TRUE(waitFor([&] { return handedOver.load(); }));
    int fed = 0;
    store.recordCommands({{store.newRecordId(), "command"}}, [&] { ++fed; });
    EXPECT_GE(fed, 2);
    EXPECT_TRUE(log.contains("store: commands not on disk after 1 s; they run anyway"));
    vfs.stallSyncs(false);
    network.join();
    ASSERT_TRUE(waitFor([&] { return countOf(link, "refused", true) == 1; }));
    store.close();
}

}  // namespace
}  // namespace vppcmd_test
