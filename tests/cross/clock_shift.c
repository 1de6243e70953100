/* Preloaded into the 32-bit daemon under test: CLOCK_REALTIME moved on by VPPCMD_CLOCK_SHIFT
 * seconds, the monotonic clocks left alone, as on a board whose clock has passed 2038.
 *
 * Debian 12's libfaketime (armhf) cannot show this: it keeps a 32-bit time_t itself and does
 * not wrap the 64-bit entry points that a -D_TIME_BITS=64 program calls. Here those give the
 * moved time, and the 32-bit ones, which Debian 12's armhf libraries still call, fail with
 * EOVERFLOW once it no longer fits, as glibc's own do. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

_Static_assert(sizeof(time_t) == 4, "built with the 32-bit time_t, to define both sets of entry points");

/* glibc's struct __timespec64 and struct __timeval64 on a 32-bit little-endian target. */
struct timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
};
struct timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

int __clock_gettime64(clockid_t id, struct timespec64* ts);

static int64_t shift(void) {
    const char* text = getenv("VPPCMD_CLOCK_SHIFT");
    return text ? strtoll(text, NULL, 10) : 0;
}

int __clock_gettime64(clockid_t id, struct timespec64* ts) {
    static int (*real)(clockid_t, struct timespec64*);
    if (real == NULL) {
        real = (int (*)(clockid_t, struct timespec64*))dlsym(RTLD_NEXT, "__clock_gettime64");
    }
    const int result = real(id, ts);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
        ts->tv_sec += shift();
    }
    return result;
}

int __gettimeofday64(struct timeval64* tv, void* tz) {
    (void)tz;
    struct timespec64 now;
    if (__clock_gettime64(CLOCK_REALTIME, &now) != 0) {
        return -1;
    }
    if (tv != NULL) {
        tv->tv_sec = now.tv_sec;
        tv->tv_usec = now.tv_nsec / 1000;
    }
    return 0;
}

int64_t __time64(int64_t* out) {
    struct timespec64 now;
    const int64_t seconds = __clock_gettime64(CLOCK_REALTIME, &now) == 0 ? now.tv_sec : -1;
    if (out != NULL) {
        *out = seconds;
    }
    return seconds;
}

static int fits(int64_t seconds) {
    if (seconds < INT32_MIN || seconds > INT32_MAX) {
        errno = EOVERFLOW;
        return 0;
    }
    return 1;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    struct timespec64 now;
    if (__clock_gettime64(id, &now) != 0 || !fits(now.tv_sec)) {
        return -1;
    }
    ts->tv_sec = (time_t)now.tv_sec;
    ts->tv_nsec = now.tv_nsec;
    return 0;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    struct timeval64 now;
    if (__gettimeofday64(&now, tz) != 0 || !fits(now.tv_sec)) {
        return -1;
    }
    tv->tv_sec = (time_t)now.tv_sec;
    tv->tv_usec = (suseconds_t)now.tv_usec;
    return 0;
}

time_t time(time_t* out) {
    const int64_t seconds = __time64(NULL);
    const time_t narrow = fits(seconds) ? (time_t)seconds : (time_t)-1;
    if (out != NULL) {
        *out = narrow;
    }
    return narrow;
}
