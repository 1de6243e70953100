// The MQTT layer's report lines to the application's sink (stderr without one), the repeat filter of failures; any thread.
#include "mqttif_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace mqttif {

namespace {

// A failure that repeats unchanged is written at most once in this time.
constexpr auto REPEAT_REPORT_INTERVAL = std::chrono::minutes(1);

// The application's sink, or null.
std::atomic<mqttif_report_fn> reportSink{nullptr};

// Lines held back for the sink on this thread while a DeferredReports lives.
thread_local int deferDepth = 0;
thread_local std::vector<std::pair<int, std::string>> deferredLines;

void vreport(int level, const char* format, va_list args) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    // With a sink the application logs the line at its level; a raw copy on stderr would reach
    // the journal a second time, at info level.
    const mqttif_report_fn sink = reportSink.load();
    if (sink == nullptr) {
        std::fprintf(stderr, "mqttif: %s\n", line);
        return;
    }
    if (deferDepth > 0) {
        try {
            deferredLines.emplace_back(level, line);
        } catch (const std::exception&) {
            // Out of memory: the line is on stderr at least.
        }
    } else {
        sink(level, line);
    }
}

}  // namespace

DeferredReports::DeferredReports() { ++deferDepth; }

DeferredReports::~DeferredReports() {
    if (--deferDepth > 0 || deferredLines.empty()) {
        return;
    }
    std::vector<std::pair<int, std::string>> lines;
    lines.swap(deferredLines);
    const mqttif_report_fn sink = reportSink.load();
    for (const auto& entry : lines) {
        if (sink != nullptr) {
            sink(entry.first, entry.second.c_str());
        }
    }
}

void report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(REPORT_WARNING, format, args);
    va_end(args);
}

void reportAt(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(level, format, args);
    va_end(args);
}

void reportInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vreport(REPORT_INFO, format, args);
    va_end(args);
}

int fail(const char* why) {
    report("%s", why);
    return -1;
}

std::string errorText(int rc) {
    if (rc == MOSQ_ERR_ERRNO) {
        return std::strerror(errno);
    }
    return mosquitto_strerror(rc);
}

std::string clockTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

bool FailureLog::write(const std::string& line, Clock::time_point now) {
    auto it = _lines.find(line);
    if (it != _lines.end() && now - it->second.at < REPEAT_REPORT_INTERVAL) {
        ++it->second.held;
        return false;
    }
    if (it != _lines.end() && it->second.held > 0) {
        report("%s (%u more times since the last such line)", line.c_str(), it->second.held);
    } else {
        report("%s", line.c_str());
    }
    if (_lines.size() >= MAX_FOLLOWED_LINES) {
        _lines.clear();
    }
    _lines[line] = Entry{now, 0};
    return true;
}

// Runs on whichever thread called the library; the lines of received packets come only from the
// network thread's reads, and only those change anything.
void onLog(mosquitto*, void* context, int, const char* line) {
    guarded("log callback", [context, line] { static_cast<Session*>(context)->dupFlags.noteLogLine(line); });
}

void reportConfigNotes(const std::string& path, const Config& config) {
    for (const auto& key : config.ignoredKeys) {
        report("configuration file %s: unknown key \"%s\" ignored", path.c_str(), key.c_str());
    }
    for (const auto& note : config.notes) {
        if (note.defaultUsed.empty()) {
            report("configuration file %s: \"%s\" %s", path.c_str(), note.key.c_str(), note.reason.c_str());
        } else {
            report("configuration file %s: \"%s\" %s: using the default %s", path.c_str(), note.key.c_str(),
                   note.reason.c_str(), note.defaultUsed.c_str());
        }
    }
}

}  // namespace mqttif

extern "C" void mqttif_setReport(mqttif_report_fn fn) { mqttif::reportSink.store(fn); }
