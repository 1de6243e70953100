// One commandRequest as the front read it (plain data, handed from the front thread to a handler).
#pragma once

#include <map>
#include <string>

namespace orvvpp::front {

// The root's attributes, the command name and the request data. A data key is the `x` of a
// <p x="key">value</p>, or the element's name in the form with one element per key
// (<loggerid>…</loggerid>); values are stripped of surrounding white space.
struct Request {
    std::string id;
    std::string loggerId;
    std::string plantId;
    std::string command;
    std::map<std::string, std::string> data;

    // The value of `key`, or null when the request has none.
    const std::string* find(const std::string& key) const {
        const auto found = data.find(key);
        return found == data.end() ? nullptr : &found->second;
    }
};

}  // namespace orvvpp::front
