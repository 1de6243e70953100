// One Modbus port through libmodbus, opened, kept and reopened (its ModbusLine's thread only).
#include "modbus/ModbusLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "wire/LogLocation.h"

namespace orvvpp::modbus {

namespace {

// Above this rate the silent interval is fixed, as the serial line guide of Modbus has it.
constexpr int FIXED_SILENCE_ABOVE_BAUD = 19200;
// At rates above 19200 baud the 3.5-character gap is fixed at 1750 µs.
constexpr std::chrono::microseconds FIXED_SILENCE{1750};

// libmodbus takes the time-out as seconds plus microseconds: 1500 ms becomes 1 s and 500000 µs.
void setTimeout(modbus_t* ctx, std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    modbus_set_response_timeout(ctx, static_cast<std::uint32_t>(ms / 1000), static_cast<std::uint32_t>(ms % 1000) * 1000);
}

// errno values of a read or write on a port that is gone (an unplugged adapter, a closed pty).
bool portGone(int error) {
    // These errno values mean the device or descriptor itself is gone, not merely that one
    // exchange failed.
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF || error == ENOENT;
}

}  // namespace

// The back-off starts at the shortest reconnect delay.
ModbusLink::ModbusLink(ChannelPort port, const ModbusSettings& settings, std::shared_ptr<spdlog::logger> log)
    : _port(std::move(port)),
      _timeout(settings.responseTimeout),
      _reconnectMin(settings.reconnectMin),
      _reconnectMax(settings.reconnectMax),
      _log(std::move(log)),
      _backoff(settings.reconnectMin) {}

ModbusLink::~ModbusLink() { close(); }

// A character is a start bit, the data bits, a parity bit unless parity is 'N', and the stop bits.
// Example: 9600 baud 8N1 is 10 bits, and (10 × 3500000 + 9599) / 9600 = 3646 µs.
std::chrono::microseconds ModbusLink::silentInterval(const SerialPort& serial) {
    if (serial.baudRate > FIXED_SILENCE_ABOVE_BAUD) {
        return FIXED_SILENCE;
    }
    const int bits = 1 + serial.dataBits + (serial.parity == 'N' ? 0 : 1) + serial.stopBits;
    // 3.5 characters, rounded up.
    return std::chrono::microseconds((bits * 3500000LL + serial.baudRate - 1) / serial.baudRate);
}

// A second call finds no context and does nothing; exchange paths and the destructor may both
// reach it.
void ModbusLink::close() {
    if (_ctx != nullptr) {
        modbus_close(_ctx);
        modbus_free(_ctx);
        _ctx = nullptr;
    }
}

// Logs only the change to down, so repeated failures stay quiet until ensureOpen logs the port
// open again.
void ModbusLink::portLost(const std::string& why) {
    if (!_down) {
        _log->warn(DEZ_AT("  modbus : port {} is down: {}"), _port.lineName(), why);
        _down = true;
    }
}

bool ModbusLink::openSerial(ModbusOutcome& failed) {
    const SerialPort& s = _port.serial;
    struct stat info {};
    // stat first tells a missing device from one that cannot be opened, and yields its device
    // number.
    if (::stat(s.device.c_str(), &info) != 0) {
        failed.result = ModbusResult::PortMissing;
        portLost(std::string("no such port: ") + std::strerror(errno));
        return false;
    }
    _ctx = modbus_new_rtu(s.device.c_str(), s.baudRate, s.parity, s.dataBits, s.stopBits);
    if (_ctx != nullptr) {
        setTimeout(_ctx, _timeout);
    }
    if (_ctx == nullptr || modbus_connect(_ctx) != 0) {
        const int error = errno;
        close();
        failed.result = ModbusResult::PortMissing;
        portLost(std::string("cannot open: ") + modbus_strerror(error));
        return false;
    }
    // The device number is kept so that serialStillThere notices a port that went away and came
    // back under the same path.
    _device = info.st_rdev;
    // The first frame after opening waits one silent interval.
    _quietFrom = Clock::now() + silentInterval(s);
    return true;
}

bool ModbusLink::openTcp(ModbusOutcome& failed) {
    const auto now = Clock::now();
    // Until the back-off delay has passed, a TCP request ends Unreachable without a connect
    // attempt.
    if (now < _retryAt) {
        failed.result = ModbusResult::Unreachable;
        return false;
    }
    _ctx = modbus_new_tcp_pi(_port.server.host.c_str(), std::to_string(_port.server.port).c_str());
    if (_ctx != nullptr) {
        setTimeout(_ctx, _timeout);
    }
    if (_ctx == nullptr || modbus_connect(_ctx) != 0) {
        const int error = errno;
        close();
        failed.result = ModbusResult::Unreachable;
        portLost(std::string("cannot connect: ") + modbus_strerror(error));
        // Each failed connect doubles the delay, up to the longest. With, say, 1 s and 30 s the
        // waits run 1, 2, 4, 8, 16, 30, 30 s.
        _retryAt = Clock::now() + _backoff;
        _backoff = std::min(_backoff * 2, _reconnectMax);
        return false;
    }
    // A successful connect resets the back-off and the transaction counter.
    _backoff = _reconnectMin;
    _nextTransaction = 1;
    return true;
}

bool ModbusLink::ensureOpen(ModbusOutcome& failed) {
    // An open context is checked first, so a vanished port or a closed connection is reopened
    // within the same call.
    if (_ctx != nullptr && !(_port.tcp ? connectionStillOpen() : serialStillThere())) {
        close();
    }
    if (_ctx == nullptr && !(_port.tcp ? openTcp(failed) : openSerial(failed))) {
        return false;
    }
    if (_down) {
        _log->info(DEZ_AT("  modbus : port {} is open again"), _port.lineName());
        _down = false;
    }
    return true;
}

bool ModbusLink::serialStillThere() {
    struct stat info {};
    if (::stat(_port.serial.device.c_str(), &info) != 0 || info.st_rdev != _device) {
        portLost("the port went away");
        return false;
    }
    return true;
}

bool ModbusLink::connectionStillOpen() {
    // A zero time-out means the check never blocks. With nothing to read, the connection is taken
    // as open.
    pollfd watch{modbus_get_socket(_ctx), POLLIN, 0};
    if (::poll(&watch, 1, 0) <= 0) {
        return true;
    }
    std::uint8_t byte = 0;
    // A readable socket is taken as closed by the server when it reports an error or hang-up, or
    // when a peek reads nothing or fails.
    if ((watch.revents & (POLLERR | POLLHUP)) != 0 || ::recv(watch.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        _log->info(DEZ_AT("  modbus : server {} closed the connection; connecting again"), _port.lineName());
        return false;
    }
    // Bytes nobody asked for (a late answer): dropped so that no request takes them.
    modbus_flush(_ctx);
    return true;
}

// When the open fails, the outcome carries the result that openSerial or openTcp set.
ModbusOutcome ModbusLink::exchange(const ModbusRequest& request) {
    ModbusOutcome outcome;
    if (!ensureOpen(outcome)) {
        return outcome;
    }
    return _port.tcp ? exchangeTcp(request) : exchangeSerial(request);
}

bool ModbusLink::receive(ModbusOutcome& outcome) {
    std::uint8_t answer[MODBUS_MAX_ADU_LENGTH];
    const int got = modbus_receive_confirmation(_ctx, answer);
    // errno is saved at once, before any other call can change it.
    const int error = errno;
    if (got > 0) {
        outcome.response.assign(answer, answer + got);
        return true;
    }
    if (got == 0) {
        outcome.result = ModbusResult::WrongUnit;  // libmodbus passed over another unit's frame
    } else if (error == ETIMEDOUT) {
        outcome.result = ModbusResult::Timeout;
    } else if (error == EMBBADCRC) {
        outcome.result = ModbusResult::CrcError;
    } else if (portGone(error) || error == ECONNRESET || error == EPIPE) {
        outcome.result = _port.tcp ? ModbusResult::Unreachable : ModbusResult::PortMissing;
        portLost(modbus_strerror(error));
        close();
    } else {
        outcome.result = ModbusResult::BadAnswer;
    }
    return false;
}

ModbusOutcome ModbusLink::exchangeSerial(const ModbusRequest& request) {
    ModbusOutcome outcome;
    // outcome.request keeps the full ADU, CRC included, for the echo text.
    outcome.request = ModbusFrame::rtuAdu(request);
    // Waits out the gap the previous frame started, so frames on the line keep their silence.
    std::this_thread::sleep_until(_quietFrom);
    // Bytes that came after an earlier answer's time-out are nobody's answer.
    modbus_flush(_ctx);
    modbus_set_slave(_ctx, request.unit);
    // libmodbus adds the CRC itself: it gets the ADU without it.
    const int rawSize = static_cast<int>(outcome.request.size() - ModbusFrame::CRC_BYTES);
    const auto silence = silentInterval(_port.serial);
    if (modbus_send_raw_request(_ctx, outcome.request.data(), rawSize) < 0) {
        const int error = errno;
        outcome.result = ModbusResult::PortMissing;
        portLost(modbus_strerror(error));
        close();
        return outcome;
    }
    if (request.unit == ModbusFrame::BROADCAST_UNIT) {
        // No unit answers a broadcast: sent is done.
        outcome.result = ModbusResult::Ok;
        // After a broadcast, the next frame waits a tenth of the response time-out plus the gap:
        // 100 ms plus the gap for a 1000 ms time-out.
        _quietFrom = Clock::now() + _timeout / 10 + silence;
        return outcome;
    }
    const bool answered = receive(outcome);
    // receive may have closed the context on a lost port. Only a live context gets a new gap and,
    // after a failure, a flush.
    if (_ctx != nullptr) {
        _quietFrom = Clock::now() + silence;
        if (!answered) {
            modbus_flush(_ctx);
        }
    }
    if (!answered) {
        return outcome;
    }
    // A one-byte answer has no function code and is taken as 0, which fails the match below.
    const std::uint8_t function = outcome.response.size() > 1 ? outcome.response[1] : 0;
    if (outcome.response[0] != request.unit) {
        outcome.result = ModbusResult::WrongUnit;
    } else if ((function & static_cast<std::uint8_t>(~ModbusFrame::EXCEPTION_BIT)) != request.pdu[0]) {
        outcome.result = ModbusResult::BadAnswer;
    } else {
        outcome.result = ModbusResult::Ok;
        outcome.exception = (function & ModbusFrame::EXCEPTION_BIT) != 0;
    }
    return outcome;
}

// Sends without blocking and without SIGPIPE, polling for room until the response time-out runs
// out. A zero-byte send or any other error fails.
bool ModbusLink::sendAll(const Bytes& adu) {
    const int fd = modbus_get_socket(_ctx);
    std::size_t sent = 0;
    const auto deadline = Clock::now() + _timeout;
    while (sent < adu.size()) {
        const ssize_t wrote = ::send(fd, adu.data() + sent, adu.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && left > 0) {
            pollfd watch{fd, POLLOUT, 0};
            ::poll(&watch, 1, static_cast<int>(left));
            continue;
        }
        return false;
    }
    return true;
}

ModbusOutcome ModbusLink::exchangeTcp(const ModbusRequest& request) {
    ModbusOutcome outcome;
    // A frame that brought its own MBAP header keeps its transaction. Others take the counter,
    // which wraps from 65535 to 0.
    const std::uint16_t transaction = request.transaction.value_or(_nextTransaction);
    _nextTransaction = static_cast<std::uint16_t>(transaction + 1);
    outcome.request = ModbusFrame::tcpAdu(request, transaction);
    if (!sendAll(outcome.request)) {
        const int error = errno;
        outcome.result = ModbusResult::Unreachable;
        portLost(std::string("cannot send: ") + std::strerror(error));
        close();
        return outcome;
    }
    if (!receive(outcome)) {
        // A late answer must not meet the next request: that one gets a fresh connection.
        close();
        return outcome;
    }
    const Bytes& answer = outcome.response;
    const std::uint16_t tid = static_cast<std::uint16_t>((answer[0] << 8) | answer[1]);
    const std::uint8_t function = answer.size() > ModbusFrame::MBAP_BYTES ? answer[ModbusFrame::MBAP_BYTES] : 0;
    // The answer needs more than a header, the request's transaction identifier and protocol 0.
    // Otherwise the connection is dropped, so the next request gets a fresh one.
    if (answer.size() <= ModbusFrame::MBAP_BYTES || tid != transaction || answer[2] != 0 || answer[3] != 0) {
        outcome.result = ModbusResult::BadAnswer;
        close();
    } else if (answer[ModbusFrame::MBAP_BYTES - 1] != request.unit) {
        outcome.result = ModbusResult::WrongUnit;
    } else if ((function & static_cast<std::uint8_t>(~ModbusFrame::EXCEPTION_BIT)) != request.pdu[0]) {
        outcome.result = ModbusResult::BadAnswer;
    } else {
        outcome.result = ModbusResult::Ok;
        outcome.exception = (function & ModbusFrame::EXCEPTION_BIT) != 0;
    }
    return outcome;
}

}  // namespace orvvpp::modbus
