// The store's tests: a link that records what it was handed, a temporary folder and a captured
// logger. The link is called from the store's writer thread and read from the test's.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "store/ResultStore.h"

namespace vppcmd_test {

struct Handed {
    std::string text;
    std::uint64_t tag = 0;
};

class TestLink : public orvvpp::store::Link {
public:
    std::atomic<bool> isUp{true};

    bool up() override { return isUp; }
    bool send(const std::string& text, std::uint64_t tag) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _handed.push_back({text, tag});
        if (tag != 0) {
            _maxOut = std::max(_maxOut, ++_out);
        }
        return true;
    }
    // The test's side of done(): keeps count of the results out, for the window.
    void ended(orvvpp::store::ResultStore& store, std::uint64_t tag, orvvpp::store::Done how) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            --_out;
        }
        store.done(tag, how);
    }
    std::vector<Handed> handed() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _handed;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _handed.size();
    }
    std::size_t maxOut() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _maxOut;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _handed.clear();
    }

private:
    mutable std::mutex _mutex;
    std::vector<Handed> _handed;
    std::size_t _out = 0;
    std::size_t _maxOut = 0;
};

// True when the store's writer thread of this process waits (state S in /proc).
inline bool writerSleeps() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "vppcmd store") continue;
        std::ifstream stat(task.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = all.rfind(')');
        return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S';
    }
    return false;
}

class StoreTest : public ::testing::Test {
protected:
    std::string path() const { return dir.path() + "/store.db"; }
    orvvpp::store::Options options() const {
        orvvpp::store::Options o;
        o.path = path();
        o.retryInterval = std::chrono::milliseconds(50);
        return o;
    }
    // The texts handed over, in order, from index `from` on.
    std::vector<std::string> texts(std::size_t from = 0) const {
        std::vector<std::string> out;
        auto all = link.handed();
        for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].text);
        return out;
    }
    std::vector<std::string> filesLike(const std::string& part) const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.find(part) != std::string::npos) out.push_back(name);
        }
        return out;
    }

    TempDir dir;
    CapturedLog log;
    TestLink link;
};

}  // namespace vppcmd_test
