// Trimming malloc's free memory after a burst of commands.
#include "proc/MemoryTrim.h"

#include <malloc.h>

namespace orvvpp::proc {

// A sanitizer brings its own allocator: glibc's arenas are then not in use, and trimming
// them faults.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VPPCMD_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VPPCMD_OWN_ALLOCATOR 1
#endif
#endif

bool MemoryTrim::afterPass(std::size_t started, bool quiet, Clock::time_point now) {
    _startedSinceTrim += started;
    if (!quiet || _startedSinceTrim == 0 || now - _lastTrim < MIN_INTERVAL) {
        return false;
    }
    trimNow();
    _startedSinceTrim = 0;
    _lastTrim = now;
    return true;
}

void MemoryTrim::trimNow() {
#ifndef VPPCMD_OWN_ALLOCATOR
    malloc_trim(0);
#endif
}

}  // namespace orvvpp::proc
