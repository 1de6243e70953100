// Counters of the ECHONET Lite service; written by the ECHONET thread, read by any (atomics).
#pragma once

#include <atomic>
#include <cstdint>

namespace orvvpp::echonet {

struct EchonetStats {
    using Counter = std::atomic<uint64_t>;
    Counter framesIn{0};
    Counter framesOut{0};
    Counter malformed{0};        // datagrams that are no frame (short, wrong header, bad lengths)
    Counter otherFormat{0};      // frames of the arbitrary format, ignored
    Counter unmatched{0};        // answers of no request in flight: late, duplicate, foreign
    Counter notifications{0};    // INF and INFC frames
    Counter answered{0};         // requests from other nodes that our node answered
    Counter resends{0};          // reads sent again after a time-out
    Counter discoveries{0};
    Counter probed{0};           // objects whose maker code, serial and maps were read
    Counter reads{0};
    Counter writes{0};
    Counter ok{0};
    Counter timeouts{0};
    Counter refused{0};
    Counter notFound{0};
    Counter notListed{0};
    Counter overloaded{0};
    std::atomic<uint32_t> devices{0};
};

}  // namespace orvvpp::echonet
