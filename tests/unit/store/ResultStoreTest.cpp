// The store on a real SQLite file: what survives a stop and a crash, the window, the link going
// down, the byte bound. Test thread and the store's writer thread.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "PowerCutVfs.h"
#include "StoreFixture.h"

namespace vppcmd_test {
namespace {

using orvvpp::store::CommandRecord;
using orvvpp::store::Done;
using orvvpp::store::ResultStore;

std::uint64_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

TEST_F(StoreTest, KeptResultsGoOutFirstOldestFirstAfterAStop) {
    {
        ResultStore store(options(), link, log.logger());
        EXPECT_TRUE(store.open().empty());
        store.start();
        for (const char* text : {"r1", "r2", "r3", "r4", "r5"}) store.keepResult(text);
        ASSERT_TRUE(waitFor([&] { return link.count() == 5; }));
        auto handed = link.handed();
        EXPECT_EQ(texts(), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
        link.ended(store, handed[0].tag, Done::acknowledged);
        link.ended(store, handed[3].tag, Done::refused);
        store.stopSending(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        store.close();
    }
    EXPECT_TRUE(log.contains("store: 3 results kept for the next start"));
    link.clear();
    link.isUp = false;
    ResultStore store(options(), link, log.logger());
    store.open();
    store.start();
    store.keepResult("later");
    ASSERT_TRUE(waitFor([&] { return store.figures().results == 4; }));
    EXPECT_EQ(link.count(), 0u);  // the link is down: nothing goes
    link.isUp = true;
    store.wake();
    ASSERT_TRUE(waitFor([&] { return link.count() == 4; }));
    EXPECT_EQ(texts(), (std::vector<std::string>{"r2", "r3", "r5", "later"}));
    for (const Handed& h : link.handed()) EXPECT_NE(h.tag, 0u);
}

TEST_F(StoreTest, ACrashKeepsUnacknowledgedResultsAndCommandRecords) {
    auto& vfs = PowerCutVfs::instance();
    auto o = options();
    o.vfs = PowerCutVfs::name;
    {
        ResultStore store(o, link, log.logger());
        store.open();
        store.start();
        std::vector<CommandRecord> records;
        for (const char* text : {"c1", "c2", "c3"}) records.push_back({store.newRecordId(), text});
        store.recordCommands(records);
        store.keepResult("answer to c1", records[0].id);
        store.keepResult("a");
        ASSERT_TRUE(waitFor([&] { return link.count() == 2; }));
        store.forgetCommands({records[2].id});
        vfs.freeze();  // the process dies here: nothing more reaches the file
    }
    std::mt19937 random(1);
    vfs.restore(random, 1.0);
    link.clear();
    ResultStore store(options(), link, log.logger());
    auto records = store.open();
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records[0].text, "c2");  // c1 was answered; c3's forgetting may not have reached the disk
    store.start();
    ASSERT_TRUE(waitFor([&] { return link.count() == 2; }));
    EXPECT_EQ(texts(), (std::vector<std::string>{"answer to c1", "a"}));
}

// Acknowledgements do not wake the writer: with nothing else to write, it must still come for
// them, and their rows go.
// Also when the writer already sleeps with nothing due: the results' cycles then run on the
// caller's thread, and the writer must learn of the rows out to come for their deletes.
TEST_F(StoreTest, AcknowledgedRowsGoWithoutFurtherTraffic) {
    for (const bool asleepFirst : {false, true}) {
        SCOPED_TRACE(asleepFirst ? "writer asleep first" : "writer just started");
        link.clear();
        ResultStore store(options(), link, log.logger());
        store.open();
        store.start();
        // Twice in a row: not a moment's wait for the mutex.
        if (asleepFirst) {
            ASSERT_TRUE(waitFor([] { return writerSleeps() && writerSleeps(); }));
        }
        for (const char* text : {"r1", "r2", "r3"}) store.keepResult(text);
        ASSERT_TRUE(waitFor([&] { return link.count() == 3; }));
        for (const Handed& h : link.handed()) link.ended(store, h.tag, Done::acknowledged);
        ASSERT_TRUE(waitFor([&] { return store.figures().results == 0; }));
        store.close();
    }
}

// Records from the main loop and results from several workers at once, acknowledged as they go:
// whether a caller commits its own work (the writer idle) or the writer takes it, each result
// goes out once and in the order its thread kept it, and no record or row is left behind.
TEST_F(StoreTest, RecordsAndResultsFromManyThreadsAtOnceGoOutOnceInOrder) {
    constexpr int workers = 4;
    constexpr int each = 150;
    {
        ResultStore store(options(), link, log.logger());
        store.open();
        store.start();
        std::vector<std::vector<std::uint64_t>> ids(workers);
        for (auto& own : ids) {
            for (int n = 0; n < each; ++n) own.push_back(store.newRecordId());
        }
        std::atomic<int> recorded{0};
        std::atomic<bool> finished{false};
        std::atomic<std::size_t> acked{0};
        std::thread server([&] {  // acknowledges what was handed, so that the window opens again
            while (!finished) {
                const auto handed = link.handed();
                for (std::size_t i = acked; i < handed.size(); ++i) {
                    link.ended(store, handed[i].tag, Done::acknowledged);
                }
                acked = handed.size();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::vector<std::thread> pool;
        for (int t = 0; t < workers; ++t) {
            pool.emplace_back([&, t] {
                for (int n = 0; n < each; ++n) {
                    // A command's answer comes after its record, as the main loop starts it then.
                    waitFor([&] { return recorded.load() > n; });
                    store.keepResult(std::to_string(t) + "-" + std::to_string(n), ids[t][n]);
                }
            });
        }
        for (int n = 0; n < each; ++n) {
            std::vector<CommandRecord> pass;
            for (int t = 0; t < workers; ++t) pass.push_back({ids[t][n], "command " + std::to_string(n)});
            store.recordCommands(pass);
            recorded = n + 1;
        }
        for (std::thread& worker : pool) worker.join();
        const auto all = static_cast<std::size_t>(workers * each);
        const bool allOut = waitFor([&] { return link.count() == all && acked.load() == all; });
        finished = true;
        server.join();
        ASSERT_TRUE(allOut) << link.count() << " of " << workers * each << " handed over";
        std::vector<int> next(workers, 0);
        for (const std::string& text : texts()) {
            const int t = std::stoi(text.substr(0, text.find('-')));
            EXPECT_EQ(text, std::to_string(t) + "-" + std::to_string(next[t])) << "out of order or twice";
            ++next[t];
        }
        store.stopSending(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        store.close();
    }
    ResultStore again(options(), link, log.logger());
    EXPECT_TRUE(again.open().empty());
    EXPECT_TRUE(log.contains("0 results and 0 commands kept from the last run"));
}

TEST_F(StoreTest, WindowLostAndRefused) {
    auto o = options();
    o.window = 3;
    std::vector<std::string> kept;
    {
        ResultStore store(o, link, log.logger());
        store.open();
        store.start();
        link.isUp = false;
        for (int i = 0; i < 10; ++i) store.keepResult("r" + std::to_string(i));
        ASSERT_TRUE(waitFor([&] { return store.figures().results == 10; }));
        EXPECT_EQ(link.count(), 0u);
        link.isUp = true;  // found by the writer's poll, no wake needed
        // r1 is lost once and comes again; r2 is refused; r7 stays unanswered; the rest arrive.
        std::size_t answered = 0;
        bool lostOnce = false;
        ASSERT_TRUE(waitFor([&] {
            auto handed = link.handed();
            for (; answered < handed.size(); ++answered) {
                const Handed& h = handed[answered];
                if (h.text == "r1" && !lostOnce) {
                    lostOnce = true;
                    link.ended(store, h.tag, Done::lost);
                } else if (h.text != "r7") {
                    link.ended(store, h.tag, h.text == "r2" ? Done::refused : Done::acknowledged);
                }
            }
            return handed.size() == 11;
        }));
        EXPECT_LE(link.maxOut(), 3u);
        auto all = texts();
        EXPECT_EQ(std::count(all.begin(), all.end(), "r1"), 2);
        store.close();
    }
    link.clear();
    ResultStore store(o, link, log.logger());
    store.open();
    store.start();
    ASSERT_TRUE(waitFor([&] { return link.count() == 1; }));
    EXPECT_EQ(texts(), std::vector<std::string>{"r7"});
}

// The bound holds whether the results wait for the link or for acknowledgements that the
// broker holds back (the window's rows then give way too); every result given up is counted.
TEST_F(StoreTest, TheByteBoundHoldsAndCommandRecordsSurviveIt) {
    for (const bool acksHeld : {false, true}) {
        SCOPED_TRACE(acksHeld ? "acknowledgements held back" : "link down");
        auto o = options();
        o.maxBytes = 256 * 1024;
        link.isUp = acksHeld;
        link.clear();
        log.clear();
        std::vector<CommandRecord> records;
        // Sizes that fill SQLite's pages badly (2100: one row per page) as well as well.
        auto text = [](int i) {
            const std::size_t sizes[] = {100, 1500, 2100, 5000};
            return std::to_string(i) + " " + std::string(sizes[i % 4], 'x');
        };
        std::uint64_t most = 0;
        {
            ResultStore store(o, link, log.logger());
            store.open();
            store.start();
            for (int i = 0; i < 3000; ++i) {
                if (i % 500 == 0) {
                    records.push_back({store.newRecordId(), "command " + std::to_string(i)});
                    store.recordCommands({records.back()});
                }
                store.keepResult(text(i));
                most = std::max(most, sizeOf(path()) + sizeOf(path() + "-wal"));
            }
            ASSERT_TRUE(waitFor([&] { return store.figures().results > 0 && store.figures().dropped > 0; }));
            store.stopSending(std::chrono::steady_clock::now());
            most = std::max(most, store.figures().bytes);
            EXPECT_LE(store.figures().bytes, o.maxBytes);
            EXPECT_EQ(store.figures().commands, records.size());
            store.close();
            const auto figures = store.figures();
            EXPECT_EQ(figures.results + figures.dropped, 3000u) << "each result kept or counted as given up";
            // The warnings (at most one a minute, and one at the close) add up to the count.
            std::uint64_t warned = 0;
            for (const std::string& line : log.lines()) {
                const auto at = line.find("store: ");
                if (at != std::string::npos && line.find(" results given up to the bound of 262144 bytes") != std::string::npos) {
                    warned += std::stoull(line.substr(at + 7));
                }
            }
            EXPECT_EQ(warned, figures.dropped);
        }
        EXPECT_LE(most, o.maxBytes);
        link.isUp = true;
        link.clear();
        ResultStore store(o, link, log.logger());
        auto left = store.open();
        ASSERT_EQ(left.size(), records.size());
        for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i].text, records[i].text);
        store.start();
        const auto kept = store.figures().results;
        ASSERT_GT(kept, 0u);
        ASSERT_TRUE(waitFor([&] { return link.count() == kept; }));
        EXPECT_EQ(texts().back(), text(2999));  // the newest stay, the oldest gave way
        store.close();
        for (const auto& name : filesLike("store.db")) std::filesystem::remove(dir.path() + "/" + name);
    }
}

TEST_F(StoreTest, OffKeepsNothingAndHandsStraightOver) {
    auto o = options();
    o.path.clear();
    ResultStore store(o, link, log.logger());
    EXPECT_TRUE(store.open().empty());
    store.start();
    store.recordCommands({{store.newRecordId(), "c"}});  // returns at once
    store.keepResult("r");
    ASSERT_TRUE(waitFor([&] { return link.count() == 1; }));
    EXPECT_EQ(link.handed()[0].tag, 0u);
    EXPECT_EQ(store.fault(), "");
    EXPECT_TRUE(filesLike("store").empty());
}

}  // namespace
}  // namespace vppcmd_test
