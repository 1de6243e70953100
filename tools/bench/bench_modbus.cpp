// The Modbus rows' client: one request at a time, straight to a Modbus TCP server with libmodbus
// or as SendDeviceCommand through vpplogger's HTTP front on one kept-alive connection; prints
// the latencies' percentiles as JSON.
//   bench_modbus direct HOST PORT COUNT FRAMEHEX
//   bench_modbus logger HOST PORT COUNT TARGET FRAMEHEX CHECK
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Turns each pair of hex digits into one byte; an odd trailing digit is dropped by the i + 1
// bound, so "0103A" gives {0x01, 0x03}. A pair that does not start with a hex digit makes
// std::stoi throw.
std::vector<uint8_t> fromHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

void report(std::vector<double>& us, int failed) {
    std::sort(us.begin(), us.end());
    // Picks the sample at index floor(q * size), clamped to the last one. With 10 samples p50 is
    // us[5], while p90 and p99 (9.9 floored) are both us[9]. An empty list reports 0.0.
    auto at = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    std::printf("{\"count\": %zu, \"failed\": %d, \"p50_us\": %.1f, \"p90_us\": %.1f, \"p99_us\": %.1f}\n", us.size(),
                failed, at(0.5), at(0.9), at(0.99));
}

int direct(const char* host, int port, int count, const std::string& frameHex) {
    modbus_t* ctx = modbus_new_tcp(host, port);
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "bench_modbus: cannot connect: %s\n", modbus_strerror(errno));
        return 1;
    }
    const std::vector<uint8_t> frame = fromHex(frameHex);
    std::vector<double> us;
    int failed = 0;
    uint8_t answer[MODBUS_MAX_ADU_LENGTH];
    // Each round times one request and its confirmation. A failed round is counted but not timed,
    // and the loop goes on with the same context.
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (modbus_send_raw_request(ctx, frame.data(), static_cast<int>(frame.size())) < 0 ||
            modbus_receive_confirmation(ctx, answer) <= 0) {
            ++failed;
            continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    modbus_close(ctx);
    modbus_free(ctx);
    report(us, failed);
    return 0;
}

// One HTTP/1.1 response on `fd`: its body, read after the headers to their Content-Length.
bool readResponse(int fd, std::string& pending, std::string& body) {
    char buffer[8192];
    for (;;) {
        // The head is complete only once the blank line is found. Until then the loop keeps
        // reading into pending.
        const auto end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto lengthAt = pending.find("Content-Length:");
            // The lookup is case-sensitive and counts only when the header lies before the head's
            // end; otherwise the body is taken as empty. The 15 skips "Content-Length:", and
            // strtoul skips the spaces after it.
            const std::size_t length = lengthAt < end ? std::strtoul(pending.c_str() + lengthAt + 15, nullptr, 10) : 0;
            // For example, with end at 100 and length 20, 124 bytes are needed. Any bytes beyond
            // them stay in pending for the next call.
            if (pending.size() >= end + 4 + length) {
                body = pending.substr(end + 4, length);
                pending.erase(0, end + 4 + length);
                return true;
            }
        }
        // The socket is blocking, so this waits for data. End of stream or an error returns false,
        // even if a partial response is buffered.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

int logger(const char* host, int port, int count, const std::string& target, const std::string& frame,
           const std::string& check) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &address.sin_addr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bench_modbus: connect");
        return 1;
    }
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<commandRequest id=\"B_1\" loggerId=\"LG01\" "
                             "plantId=\"PL01\"><command>SendDeviceCommand</command><requestData><p x=\"1\">" +
                             target + "</p><p x=\"2\">" + frame + "</p><p x=\"3\">" + check +
                             "</p></requestData></commandRequest>";
    const std::string request = "POST / HTTP/1.1\r\nHost: " + std::string(host) +
                                "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    std::vector<double> us;
    int failed = 0;
    std::string pending;
    std::string answer;
    // Requests go strictly one after another on one connection. pending carries leftover bytes
    // from one round to the next.
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        // A short write or a lost connection ends the run with exit 1 and prints no report.
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            !readResponse(fd, pending, answer)) {
            std::fprintf(stderr, "bench_modbus: the connection ended\n");
            return 1;
        }
        // Only a body that lacks the text SUCCESS counts as failed. Its time is not recorded.
        if (answer.find("SUCCESS") == std::string::npos) {
            ++failed;
            continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(fd);
    report(us, failed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Each mode needs its exact argument count, or the usage text is printed and the exit code is
    // 2. std::atoi gives 0 for non-numeric text, so a bad COUNT runs no rounds and reports zeros.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "direct" && argc == 6) {
        return direct(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    }
    if (mode == "logger" && argc == 8) {
        return logger(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6], argv[7]);
    }
    std::fprintf(stderr, "usage: bench_modbus direct HOST PORT COUNT FRAMEHEX\n"
                         "       bench_modbus logger HOST PORT COUNT TARGET FRAMEHEX CHECK\n");
    return 2;
}
