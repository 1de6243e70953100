// The --check-config checks of the serial ports (main thread).
#include "modbus/ModbusPortCheck.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace orvvpp::modbus {

namespace {

// The termios speed of a rate that ModbusPortMap::isLineBaudRate takes.
speed_t speedOf(int baudRate) {
    // Built once, on the first call; it holds the same rates as LINE_BAUD_RATES, so every rate the
    // map builder accepts has a termios constant here.
    static const std::map<int, speed_t> speeds = {
        {110, B110},         {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},
        {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
        {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
        {2500000, B2500000}, {3000000, B3000000}, {4000000, B4000000}};
    const auto found = speeds.find(baudRate);
    // B0 marks a rate without a constant, and checkSerial reports it as a rate the port does not
    // take.
    return found == speeds.end() ? B0 : found->second;
}

}  // namespace

std::string ModbusPortCheck::checkSerial(const SerialPort& serial) {
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps open
    // from waiting on the modem lines.
    const int fd = ::open(serial.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // A missing path gives just "no such port"; other errors, such as a denied permission, add
        // the system's text.
        return serial.device + (error == ENOENT ? ": no such port" : ": cannot be opened: ") +
               (error == ENOENT ? "" : std::strerror(error));
    }
    std::string problem;
    termios settings{};
    const speed_t speed = speedOf(serial.baudRate);
    // tcgetattr fails on a file that is no terminal. Otherwise the speed is set, applied, read
    // back and compared, so a driver that accepts the call but keeps another speed is still
    // reported.
    if (::tcgetattr(fd, &settings) != 0) {
        problem = serial.device + ": is no serial port: " + std::strerror(errno);
    } else if (speed == B0 || ::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0 ||
               ::tcsetattr(fd, TCSANOW, &settings) != 0 || ::tcgetattr(fd, &settings) != 0 ||
               ::cfgetospeed(&settings) != speed) {
        problem = serial.device + ": does not take " + std::to_string(serial.baudRate) + " baud";
    }
    ::close(fd);
    return problem;
}

std::vector<std::string> ModbusPortCheck::check(const std::map<int, ChannelPort>& channels) {
    std::vector<std::string> problems;
    for (const auto& [number, port] : channels) {
        if (port.tcp) {
            continue;
        }
        const std::string problem = checkSerial(port.serial);
        if (!problem.empty()) {
            problems.push_back("channel " + std::to_string(number) + ": " + problem);
        }
    }
    return problems;
}

}  // namespace orvvpp::modbus
