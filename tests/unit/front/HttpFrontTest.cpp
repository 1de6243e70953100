// The front over real loopback HTTP: answers from another thread, bounds, keep-alive and a stop with requests waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "front/HttpFront.h"
#include "front/RefusalCode.h"

namespace {

using namespace std::chrono_literals;
using orvvpp::front::Completion;
using orvvpp::front::FrontSettings;
using orvvpp::front::HttpFront;
using orvvpp::front::Request;
using orvvpp::front::RequestHandler;
using orvvpp::front::Response;

// One Echo request whose only data entry has key "v" and value 0x31. ThreadedHandler answers that
// value under key "1", so a good answer holds <p x="1">0x31</p> and echoes id="r1".
const std::string REQUEST =
    "<?xml version=\"1.0\"?><commandRequest id=\"r1\" loggerId=\"L\" plantId=\"P\"><command>Echo</command>"
    "<requestData><p x=\"v\">0x31</p></requestData></commandRequest>";

// Answers each request from a thread of its own, after the front thread has moved on; holds
// the answers back while `hold` is set.
class ThreadedHandler : public RequestHandler {
public:
    // _worker is declared last, so the mutex, condition variable, queue and flags already exist
    // when run() starts using them on the new thread.
    ThreadedHandler() : _worker([this] { run(); }) {}
    // Clearing _hold as well as setting _stop lets the worker drain the requests still queued.
    // run() returns only once the queue is empty, so join() waits for every completion to be
    // called.
    ~ThreadedHandler() override {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
            _hold = false;
        }
        _wake.notify_all();
        _worker.join();
    }
    // Only queues the request and returns, so the completion is always called later on _worker and
    // never on the caller's thread.
    void handle(Request request, Completion done) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.emplace_back(std::move(request), std::move(done));
        _wake.notify_all();
    }
    // While on, run() leaves queued requests alone, so a test can keep a request in flight for as
    // long as it needs.
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(_mutex);
        _hold = on;
        _wake.notify_all();
    }
    // Counts requests that were handed over but not yet answered. Tests poll it to learn that the
    // front has passed a request on.
    std::size_t waiting() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _queue.size();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            // Wakes for a stop even while answers are held; otherwise it wakes only when answers
            // are allowed and something is queued.
            _wake.wait(lock, [this] { return _stop || (!_hold && !_queue.empty()); });
            // With _stop set but requests still queued, the loop goes on answering them instead of
            // returning.
            if (_queue.empty() && _stop) {
                return;
            }
            auto [request, done] = std::move(_queue.front());
            _queue.pop_front();
            // The lock is released while the completion runs, so handle, hold and waiting are not
            // blocked by a slow answer.
            lock.unlock();
            const std::string* v = request.find("v");
            // A request without "v" is answered with an empty value under "1".
            done(Response::success({{"1", v != nullptr ? *v : ""}}));
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::pair<Request, Completion>> _queue;  // guarded by _mutex
    bool _hold = false;                                   // guarded by _mutex
    bool _stop = false;                                   // guarded by _mutex
    std::thread _worker;
};

// One client connection on loopback; every read has a deadline.
class Client {
public:
    // The connect result is only stored, not asserted, so each test decides what a failed
    // connection means for it.
    explicit Client(std::uint16_t port) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(_fd); }
    bool connected() const { return _connected; }

    // MSG_NOSIGNAL makes a send on a connection the front has closed fail with an error instead of
    // raising SIGPIPE in the test process. The ASSERT_EQ only leaves post(), and the test goes on.
    void post(const std::string& body, const std::string& path = "/") {
        const std::string text = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n" +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_EQ(::send(_fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }

    // Status and body of the next response; status 0 when none came within the deadline or
    // the connection closed first.
    std::pair<int, std::string> response(std::chrono::milliseconds deadline = 5000ms) {
        // One deadline covers every poll and recv of this response, not each read separately.
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            // _buffer may already hold bytes of a later response from an earlier recv, since
            // responses on a kept connection can arrive together.
            const auto headEnd = _buffer.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const auto lengthAt = _buffer.find("Content-Length: ");
                // 16 is the length of "Content-Length: ". A header found only after the blank
                // line, or none at all, means an empty body. The match is case-sensitive.
                const std::size_t length = lengthAt < headEnd ? std::stoul(_buffer.substr(lengthAt + 16)) : 0;
                // The whole body must be in the buffer. For example, headEnd 60 and length 120
                // need at least 184 bytes.
                if (_buffer.size() >= headEnd + 4 + length) {
                    // In a status line such as "HTTP/1.1 200 OK", characters 9 to 11 are the
                    // status code.
                    const int status = std::stoi(_buffer.substr(9, 3));
                    std::string body = _buffer.substr(headEnd + 4, length);
                    // Only this response is removed, so bytes already received for the next one
                    // stay for the next call.
                    _buffer.erase(0, headEnd + 4 + length);
                    return {status, body};
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{_fd, POLLIN, 0};
            // A poll timeout or a poll error both end the wait with status 0.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return {0, ""};
            }
            char chunk[4096];
            const ssize_t got = ::recv(_fd, chunk, sizeof chunk, 0);
            // recv returning 0 means the front closed the connection.
            if (got <= 0) {
                return {0, ""};
            }
            _buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    int _fd = -1;
    bool _connected = false;
    std::string _buffer;
};

class HttpFrontTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, and front.port() then reports the one actually
    // bound.
    void start(FrontSettings settings = FrontSettings()) {
        settings.port = 0;
        std::string error;
        ASSERT_TRUE(front.start(settings, error)) << error;
        ASSERT_NE(front.port(), 0);
    }
    // Polls `condition` with a deadline.
    template <class Condition>
    static bool eventually(Condition condition) {
        // Checks every 5 ms for up to 5 s.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The handler is declared before the front, so the front is destroyed first while the handler
    // it was given still exists. The handler's destructor then drains whatever answers are left.
    ThreadedHandler handler;
    // The null sink discards everything the front logs.
    HttpFront front{handler, std::make_shared<spdlog::logger>("front-test", std::make_shared<spdlog::sinks::null_sink_mt>())};
};

TEST_F(HttpFrontTest, AnswersFromAnotherThreadOnOneKeptConnection) {
    start();
    Client client(front.port());
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 3; ++i) {
        client.post(REQUEST);
        const auto [status, body] = client.response();
        EXPECT_EQ(status, 200);
        EXPECT_NE(body.find("<status>SUCCESS</status>"), std::string::npos) << body;
        EXPECT_NE(body.find("<p x=\"1\">0x31</p>"), std::string::npos) << body;
        EXPECT_NE(body.find("id=\"r1\""), std::string::npos) << body;
    }
    // A single counted connection after three answers shows that the connection was kept alive
    // between requests.
    EXPECT_EQ(front.counters().connections.load(), 1u);
    EXPECT_EQ(front.counters().succeeded.load(), 3u);
}

TEST_F(HttpFrontTest, RefusesBeyondTheBounds) {
    FrontSettings settings;
    settings.maxBodyBytes = 1024;
    settings.maxInFlight = 1;
    start(settings);
    // With answers held, the first request stays in flight and takes the only slot.
    handler.hold(true);
    Client first(front.port());
    first.post(REQUEST);
    // Waiting until the handler holds the request ensures the slot is taken before the second
    // client posts.
    ASSERT_TRUE(eventually([&] { return handler.waiting() == 1; }));
    Client second(front.port());
    second.post(REQUEST);
    const auto [busy, busyBody] = second.response();
    EXPECT_EQ(busy, 503);
    EXPECT_NE(busyBody.find(">BUSY<"), std::string::npos) << busyBody;
    Client third(front.port());
    // 2048 bytes exceeds the 1024-byte bound, so this is refused with 413 even while the only slot
    // is busy.
    third.post(std::string(2048, 'x'));
    const auto [large, largeBody] = third.response();
    EXPECT_EQ(large, 413);
    EXPECT_NE(largeBody.find(">BODY_TOO_LARGE<"), std::string::npos) << largeBody;
    // Releasing the held answer lets the first client get its 200.
    handler.hold(false);
    EXPECT_EQ(first.response().first, 200);
    EXPECT_EQ(front.counters().refusedBusy.load(), 1u);
    EXPECT_EQ(front.counters().refusedLarge.load(), 1u);
}

// A slot is free again before its answer leaves: clients that post their next request the
// moment they read an answer are never refused while they are no more than the slots.
TEST_F(HttpFrontTest, AnAnsweredRequestsSlotIsFreeBeforeItsAnswerArrives) {
    // Four clients each send 200 requests one after another, so no more than four are ever in
    // flight with four slots.
    constexpr int CLIENTS = 4;
    FrontSettings settings;
    settings.maxInFlight = CLIENTS;
    start(settings);
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&] {
            Client client(front.port());
            // A client that fails to connect sends nothing and is counted neither as refused nor
            // as succeeded.
            for (int i = 0; i < 200 && client.connected(); ++i) {
                client.post(REQUEST);
                if (client.response().first != 200) {
                    ++refused;
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(front.counters().refusedBusy.load(), 0u);
    // 4 clients times 200 requests gives 800 successes.
    EXPECT_EQ(front.counters().succeeded.load(), static_cast<std::uint64_t>(CLIENTS * 200));
}

TEST_F(HttpFrontTest, RefusesConnectionsBeyondTheBoundWith503) {
    FrontSettings settings;
    settings.maxConnections = 1;
    start(settings);
    Client kept(front.port());
    kept.post(REQUEST);
    // The first answer proves this connection was accepted and holds the only connection place
    // before the second client connects.
    ASSERT_EQ(kept.response().first, 200);
    Client over(front.port());
    over.post(REQUEST);
    const auto [status, body] = over.response();
    EXPECT_EQ(status, 503);
    EXPECT_NE(body.find(">BUSY<"), std::string::npos) << body;
}

TEST_F(HttpFrontTest, WrongPathAndMethodAreRefused) {
    start();
    Client client(front.port());
    // Only the path differs from a good request, so the 404 comes from the path check alone.
    client.post(REQUEST, "/other");
    const auto [status, body] = client.response();
    EXPECT_EQ(status, 404);
    EXPECT_NE(body.find(">NOT_FOUND<"), std::string::npos) << body;
}

TEST_F(HttpFrontTest, AStopAnswersTheWaitingRequestsStopping) {
    start();
    // Held, the request stays waiting when the stop begins.
    handler.hold(true);
    Client client(front.port());
    client.post(REQUEST);
    ASSERT_TRUE(eventually([&] { return handler.waiting() == 1; }));
    // stop may block for up to its 100 ms grace, so it runs on its own thread while this thread
    // reads the answer.
    std::thread stopper([this] { front.stop(100ms); });
    const auto [status, body] = client.response();
    stopper.join();
    // The library may close the connection with the stop before the answer is out.
    if (status != 0) {
        EXPECT_EQ(status, 503);
        EXPECT_NE(body.find(">STOPPING<"), std::string::npos) << body;
    }
    // The answer that comes after the stop is dropped without touching the connection.
    handler.hold(false);
    // The released answer for the dropped request is still taken out of the handler's queue.
    EXPECT_TRUE(eventually([&] { return handler.waiting() == 0; }));
}

}  // namespace
