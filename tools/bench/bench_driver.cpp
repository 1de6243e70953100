// MQTT driver of the benchmark: plays the control server against the daemon (or against a
// null responder, to show the driver's own ceiling).
//
//   bench_driver run --port P --cmd-topic T --res-topic T (--serial N | --rate R --seconds S)
//                    [--drain S] [--timeout S] [--times]
//       Sends read commands (QoS 1) and writes one JSON object with send times and latencies
//       to stdout. Results are received and time-stamped in a child process of their own, so
//       the sending loop never delays a time stamp. With --times (at most 65535 commands) it
//       adds, for each command, when publish was called, when the broker's PUBACK came and when
//       the result came (CLOCK_MONOTONIC ns, -1 for none).
//   bench_driver respond --port P --cmd-topic T --res-topic T
//       Null responder: answers every command at once with a small result carrying its
//       trace_id, until SIGINT or SIGTERM.
//   bench_driver wakeup [--rounds N]
//       What waking a sleeping thread costs this machine in CPU time, the price of every
//       hand-off between threads at 1,000 commands/s. Prints one JSON object.
//
// All sockets set TCP_NODELAY; times come from CLOCK_MONOTONIC, which every process shares.
#include <mosquitto.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t READY = UINT64_MAX;
constexpr int KEEPALIVE = 60;

std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop = true; }

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Options {
    int port = 0;
    std::string cmdTopic;
    std::string resTopic;
    long serial = 0;
    double rate = 0;
    double seconds = 0;
    double drain = 15;
    double timeout = 5;
    bool times = false;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_driver run|respond --port P --cmd-topic T --res-topic T\n"
                 "                    [--serial N | --rate R --seconds S] [--drain S] [--timeout S] [--times]\n"
                 "       bench_driver wakeup [--rounds N]\n");
    std::exit(2);
}

Options parse(int argc, char* argv[]) {
    Options o;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--times") {
            o.times = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage();
        }
        const char* v = argv[++i];
        if (arg == "--port") {
            o.port = std::atoi(v);
        } else if (arg == "--cmd-topic") {
            o.cmdTopic = v;
        } else if (arg == "--res-topic") {
            o.resTopic = v;
        } else if (arg == "--serial") {
            o.serial = std::atol(v);
        } else if (arg == "--rate") {
            o.rate = std::atof(v);
        } else if (arg == "--seconds") {
            o.seconds = std::atof(v);
        } else if (arg == "--drain") {
            o.drain = std::atof(v);
        } else if (arg == "--timeout") {
            o.timeout = std::atof(v);
        } else {
            usage();
        }
    }
    if (o.port <= 0 || o.cmdTopic.empty() || o.resTopic.empty()) {
        usage();
    }
    return o;
}

// The number after `prefix` inside the "trace_id" of a result text, or false.
bool traceNumber(const char* text, int len, const std::string& prefix, uint64_t& number) {
    static const char key[] = "\"trace_id\":\"";
    const std::string body(text, static_cast<std::size_t>(len));
    const std::size_t at = body.find(key);
    if (at == std::string::npos) {
        return false;
    }
    const std::size_t start = at + sizeof(key) - 1;
    if (body.compare(start, prefix.size(), prefix) != 0) {
        return false;
    }
    char* end = nullptr;
    number = std::strtoull(body.c_str() + start + prefix.size(), &end, 10);
    return end != nullptr && *end == '"';
}

// One connected client with TCP_NODELAY, its network loop on a thread of the library.
mosquitto* connectClient(const Options& o, const std::string& id, void* user) {
    mosquitto* m = mosquitto_new(id.c_str(), true, user);
    if (m == nullptr) {
        std::perror("mosquitto_new");
        std::exit(1);
    }
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m, 0);
    if (mosquitto_connect(m, "127.0.0.1", o.port, KEEPALIVE) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "bench_driver: cannot connect to 127.0.0.1:%d\n", o.port);
        std::exit(1);
    }
    mosquitto_loop_start(m);
    return m;
}

// --- receiver (child process) -------------------------------------------------------

struct Receiver {
    int pipeFd;
    std::string prefix;
    std::string topic;
};

void writeRecord(int fd, uint64_t number, int64_t at) {
    uint64_t record[2] = {number, static_cast<uint64_t>(at)};
    if (::write(fd, record, sizeof(record)) != static_cast<ssize_t>(sizeof(record))) {
        _exit(0);  // the sender is gone
    }
}

void receiverConnected(mosquitto* m, void* user, int rc) {
    if (rc == 0) {
        mosquitto_subscribe(m, nullptr, static_cast<Receiver*>(user)->topic.c_str(), 1);
    }
}

void receiverSubscribed(mosquitto*, void* user, int, int, const int*) {
    writeRecord(static_cast<Receiver*>(user)->pipeFd, READY, nowNs());
}

void receiverMessage(mosquitto*, void* user, const mosquitto_message* msg) {
    const int64_t at = nowNs();
    auto* r = static_cast<Receiver*>(user);
    uint64_t number = 0;
    if (traceNumber(static_cast<const char*>(msg->payload), msg->payloadlen, r->prefix, number)) {
        writeRecord(r->pipeFd, number, at);
    }
}

[[noreturn]] void runReceiver(const Options& o, int fd, const std::string& prefix) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    Receiver r{fd, prefix, o.resTopic};
    mosquitto* m = mosquitto_new(("bench-recv-" + std::to_string(getpid())).c_str(), true, &r);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m, receiverConnected);
    mosquitto_subscribe_callback_set(m, receiverSubscribed);
    mosquitto_message_callback_set(m, receiverMessage);
    if (mosquitto_connect(m, "127.0.0.1", o.port, KEEPALIVE) != MOSQ_ERR_SUCCESS) {
        _exit(1);
    }
    // Runs in this thread until the parent ends it with SIGTERM (default action).
    mosquitto_loop_forever(m, 1000, 1);
    _exit(0);
}

// --- sender (parent process) --------------------------------------------------------

class Arrivals {
public:
    explicit Arrivals(std::size_t n) : _at(n, -1) {}
    void put(uint64_t number, int64_t at) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (number == READY) {
            _ready = true;
        } else if (number < _at.size() && _at[number] < 0) {
            _at[number] = at;
            ++_count;
        }
        _cv.notify_all();
    }
    bool waitReady(int64_t deadline) {
        return waitUntil(deadline, [this] { return _ready; });
    }
    bool waitFor(uint64_t number, int64_t deadline) {
        return waitUntil(deadline, [this, number] { return _at[number] >= 0; });
    }
    bool waitCount(std::size_t count, int64_t deadline) {
        return waitUntil(deadline, [this, count] { return _count >= count; });
    }
    std::vector<int64_t> snapshot() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _at;
    }

private:
    template <typename Pred>
    bool waitUntil(int64_t deadline, Pred pred) {
        std::unique_lock<std::mutex> lock(_mutex);
        while (!pred()) {
            const int64_t left = deadline - nowNs();
            if (left <= 0 || g_stop) {
                return pred();
            }
            _cv.wait_for(lock, std::chrono::nanoseconds(std::min<int64_t>(left, 100000000)));
        }
        return true;
    }
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<int64_t> _at;  // guarded by _mutex
    std::size_t _count = 0;    // guarded by _mutex
    bool _ready = false;       // guarded by _mutex
};

// When the broker acknowledged each of the sender's messages (QoS 1 PUBACK), by message id;
// filled on the library's thread.
class Pubacks {
public:
    void put(int mid, int64_t at) {
        std::lock_guard<std::mutex> lock(_mutex);
        _at.emplace(mid, at);  // the first one counts
    }
    int64_t at(int mid) {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto found = _at.find(mid);
        return found == _at.end() ? -1 : found->second;
    }

private:
    std::mutex _mutex;
    std::map<int, int64_t> _at;  // guarded by _mutex
};

void senderPublished(mosquitto*, void* user, int mid) { static_cast<Pubacks*>(user)->put(mid, nowNs()); }

std::string numbers(const std::vector<int64_t>& values, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(values[i]);
    }
    return text;
}

std::string commandText(const std::string& prefix, uint64_t number) {
    return "{\"trace_id\":\"" + prefix + std::to_string(number) +
           "\",\"order\":[{\"commandtype\":\"ReadFromEchonetDevice\",\"type\":\"read\",\"number\":" +
           std::to_string(number) +
           ",\"loggerid\":\"LG01\",\"plantid\":\"PL01\",\"period\":\"oneshot\",\"command\":[{\"classcode\":"
           "\"0x027901\",\"makercode\":\"0x000005\",\"serial\":\"PV0001\",\"epc\":\"0xE0\"}]}]}";
}

void sleepUntil(int64_t at) {
    timespec ts{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !g_stop) {
    }
}

int runSender(const Options& o) {
    const bool serial = o.serial > 0;
    const std::size_t total = serial ? static_cast<std::size_t>(o.serial)
                                     : static_cast<std::size_t>(o.rate * o.seconds + 0.5);
    if (total == 0) {
        usage();
    }
    // Message ids are 16 bits: beyond, a PUBACK could no longer name its command.
    if (o.times && total > 65535) {
        std::fprintf(stderr, "bench_driver: --times takes at most 65535 commands\n");
        return 2;
    }
    const std::string prefix = "b" + std::to_string(getpid()) + "-";
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        runReceiver(o, fds[1], prefix);
    }
    close(fds[1]);

    Arrivals arrivals(total);
    std::thread reader([&] {
        uint64_t record[2];
        while (::read(fds[0], record, sizeof(record)) == static_cast<ssize_t>(sizeof(record))) {
            arrivals.put(record[0], static_cast<int64_t>(record[1]));
        }
    });
    auto finish = [&](int status) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        close(fds[0]);  // the child is gone, so the reader sees end of file
        reader.join();
        return status;
    };

    Pubacks pubacks;
    mosquitto* m = connectClient(o, "bench-send-" + std::to_string(getpid()), &pubacks);
    mosquitto_publish_callback_set(m, senderPublished);
    if (!arrivals.waitReady(nowNs() + 10000000000LL)) {
        std::fprintf(stderr, "bench_driver: the receiver did not subscribe within 10 s\n");
        return finish(1);
    }

    std::vector<int64_t> sentAt(total, -1);    // when publish returned
    std::vector<int64_t> planned(total, -1);   // when the open loop meant to send
    std::vector<int64_t> sendDone(total, -1);  // when publish returned
    std::vector<int64_t> calledAt(total, -1);  // when publish was called
    std::vector<int> mids(total, 0);
    std::size_t sent = 0;
    const int64_t start = nowNs();
    for (std::size_t i = 0; i < total && !g_stop; ++i) {
        if (!serial) {
            planned[i] = start + static_cast<int64_t>(static_cast<double>(i) * 1e9 / o.rate);
            sleepUntil(planned[i]);
        }
        const std::string text = commandText(prefix, i);
        const int64_t before = nowNs();
        if (mosquitto_publish(m, &mids[i], o.cmdTopic.c_str(), static_cast<int>(text.size()), text.data(), 1,
                              false) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "bench_driver: publish failed\n");
            break;
        }
        sentAt[i] = serial ? before : planned[i];
        calledAt[i] = before;
        sendDone[i] = nowNs();
        ++sent;
        if (serial) {
            arrivals.waitFor(i, nowNs() + static_cast<int64_t>(o.timeout * 1e9));
        }
    }
    const int64_t sendEnd = nowNs();
    arrivals.waitCount(sent, sendEnd + static_cast<int64_t>(o.drain * 1e9));
    const std::vector<int64_t> at = arrivals.snapshot();
    std::vector<int64_t> acked(total, -1);
    for (std::size_t i = 0; i < sent; ++i) {
        acked[i] = pubacks.at(mids[i]);
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    finish(0);

    // Latency from the planned send time in the open loop, so a sender that falls behind
    // does not hide the daemon's queueing.
    int64_t lastArrival = start;
    // How late the sender itself woke for its planned times: the machine's own scheduling
    // delay, which every latency of the phase includes.
    std::vector<int64_t> lags;
    std::string latencies;
    std::size_t received = 0;
    for (std::size_t i = 0; i < sent; ++i) {
        if (!serial) {
            lags.push_back(sendDone[i] - planned[i]);
        }
        if (at[i] < 0) {
            continue;
        }
        ++received;
        lastArrival = std::max(lastArrival, at[i]);
        char item[32];
        std::snprintf(item, sizeof(item), "%s%.4f", latencies.empty() ? "" : ",", (at[i] - sentAt[i]) / 1e6);
        latencies += item;
    }
    std::sort(lags.begin(), lags.end());
    const double lagP99 = lags.empty() ? 0 : lags[std::min(lags.size() - 1, lags.size() * 99 / 100)] / 1e6;
    const double lagMax = lags.empty() ? 0 : lags.back() / 1e6;
    const std::string times = o.times ? ",\"send_ns\":[" + numbers(calledAt, sent) + "],\"puback_ns\":[" +
                                            numbers(acked, sent) + "],\"arrival_ns\":[" + numbers(at, sent) + "]"
                                      : std::string();
    std::printf(
        "{\"sent\":%zu,\"received\":%zu,\"send_seconds\":%.4f,\"span_seconds\":%.4f,\"interrupted\":%s,"
        "\"send_lag_p99_ms\":%.4f,\"send_lag_max_ms\":%.4f,\"latency_ms\":[%s]%s}\n",
        sent, received, (sendEnd - start) / 1e9, (lastArrival - start) / 1e9, g_stop ? "true" : "false", lagP99,
        lagMax, latencies.c_str(), times.c_str());
    return g_stop ? 130 : 0;
}

// --- null responder -----------------------------------------------------------------

struct Responder {
    std::string cmdTopic;
    std::string resTopic;
};

void responderConnected(mosquitto* m, void* user, int rc) {
    if (rc == 0) {
        mosquitto_subscribe(m, nullptr, static_cast<Responder*>(user)->cmdTopic.c_str(), 1);
    }
}

void responderMessage(mosquitto* m, void* user, const mosquitto_message* msg) {
    const std::string body(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    static const char key[] = "\"trace_id\":\"";
    const std::size_t at = body.find(key);
    if (at == std::string::npos) {
        return;
    }
    const std::size_t start = at + sizeof(key) - 1;
    const std::size_t end = body.find('"', start);
    const std::string reply = "{\"timestamp\":\"\",\"trace_id\":\"" + body.substr(start, end - start) +
                              "\",\"values\":[{\"status\":\"SUCCESS\"}]}";
    mosquitto_publish(m, nullptr, static_cast<Responder*>(user)->resTopic.c_str(), static_cast<int>(reply.size()),
                      reply.data(), 1, false);
}

int runResponder(const Options& o) {
    Responder r{o.cmdTopic, o.resTopic};
    mosquitto* m = mosquitto_new(("bench-null-" + std::to_string(getpid())).c_str(), true, &r);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m, 0);
    mosquitto_connect_callback_set(m, responderConnected);
    mosquitto_message_callback_set(m, responderMessage);
    if (mosquitto_connect(m, "127.0.0.1", o.port, KEEPALIVE) != MOSQ_ERR_SUCCESS) {
        return 1;
    }
    mosquitto_loop_start(m);
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    return 0;
}

double cpuMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// Once a millisecond, as commands come at 1,000/s, this thread wakes from a sleep, wakes a
// partner blocked on an eventfd, and sleeps until the partner wakes it back: three wake-ups
// of a sleeping thread per round, and next to nothing else.
int runWakeCost(long rounds) {
    const int there = eventfd(0, EFD_CLOEXEC);
    const int back = eventfd(0, EFD_CLOEXEC);
    if (there < 0 || back < 0 || rounds <= 0) {
        std::perror("bench_driver wakeup");
        return 1;
    }
    std::atomic<bool> finished{false};
    std::thread partner([&] {
        uint64_t value = 0;
        while (read(there, &value, sizeof value) == sizeof value && !finished) {
            value = 1;
            if (write(back, &value, sizeof value) != sizeof value) {
                break;
            }
        }
    });
    const double cpuBefore = cpuMicroseconds();
    const int64_t start = nowNs();
    long done = 0;
    for (; done < rounds; ++done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        uint64_t value = 1;
        if (write(there, &value, sizeof value) != sizeof value || read(back, &value, sizeof value) != sizeof value) {
            break;
        }
    }
    const double cpu = cpuMicroseconds() - cpuBefore;
    const double seconds = static_cast<double>(nowNs() - start) / 1e9;
    finished = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(there, &one, sizeof one);
    partner.join();
    close(there);
    close(back);
    std::printf("{\"rounds\": %ld, \"seconds\": %.3f, \"cpu_us_per_wakeup\": %.2f}\n", done, seconds,
                done > 0 ? cpu / (3.0 * static_cast<double>(done)) : 0.0);
    return done == rounds ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        usage();
    }
    const std::string role = argv[1];
    if (role == "wakeup") {
        long rounds = 3000;
        if (argc == 4 && std::string(argv[2]) == "--rounds") {
            rounds = std::atol(argv[3]);
        } else if (argc != 2) {
            usage();
        }
        return runWakeCost(rounds);
    }
    const Options o = parse(argc, argv);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    int status = 2;
    if (role == "run") {
        status = runSender(o);
    } else if (role == "respond") {
        status = runResponder(o);
    } else {
        usage();
    }
    mosquitto_lib_cleanup();
    return status;
}
