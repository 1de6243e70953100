// The channel entries of the system settings file's logger element (any thread; plain values).
#pragma once

#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

namespace orvvpp::data {

// One <channel> of the logger element, as both programs read it: the daemon for its hello and
// its frame checks, the logger for the lines it serves.
struct SystemChannel {
    std::string no;
    // Only a channel with a <baudRate> has a kind; its text as written.
    bool hasBaudRate = false;
    std::string baudRate;
    // A baud rate of 254 or 255 marks a TCP channel; any other is a serial line's rate.
    bool tcp = false;
    // The no attributes of its <address> entries, in file order (absent ones are left out).
    std::vector<std::string> addresses;
};

// Stateless reader of the channel list; every function may run on any thread.
class SystemChannels {
public:
    static bool isTcpBaudRate(const std::string& baudRate);
    // The channels of a logger element, in file order.
    static std::vector<SystemChannel> ofLogger(const tinyxml2::XMLElement& logger);
    // The channels of the logger element of the file at `path`. False with `error` set when the
    // file cannot be read, is no XML or has no logger element.
    static bool readFile(const std::string& path, std::vector<SystemChannel>& channels, std::string& error);
};

}  // namespace orvvpp::data
