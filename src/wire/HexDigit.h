// The value of one hexadecimal digit (any thread), shared by the daemon and the logger service.
#pragma once

namespace orvvpp::wire {

// 0..15 for a hexadecimal digit, -1 otherwise; independent of the process locale.
inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace orvvpp::wire
