// vpplogger's entry point (main thread): the logger service between the daemon and the devices.
#include <getopt.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "loggerapp/LoggerService.h"
#include "loggerapp/LoggerVersion.h"

namespace {

void printUsage(std::ostream& out) {
    out << "Usage: vpplogger [OPTION]...\n"
           "The gateway's logger service: takes the daemon's commandRequests over HTTP and\n"
           "answers them from the devices.\n"
           "\n"
           "  -c, --config FILE   settings file (default "
        << orvvpp::loggerapp::LoggerService::DEFAULT_SETTINGS_FILE
        << ")\n"
           "      --check-config  check the settings file and exit (0 when usable)\n"
           "  -h, --help          show this help and exit\n"
           "  -V, --version       show the version and exit\n";
}

}  // namespace

int main(int argc, char** argv) {
    orvvpp::loggerapp::LoggerService::Options options;
    // --check-config has no short form: 'K' is only the value getopt_long returns for it, and it
    // is absent from the short option string.
    static const option longOptions[] = {
        {"config", required_argument, nullptr, 'c'},
        {"check-config", no_argument, nullptr, 'K'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // With getopt's own messages silenced and the option string starting with ':', a missing value
    // returns ':' rather than '?', so the two usage errors below get their own messages.
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, ":c:hV", longOptions, nullptr)) != -1) {
        switch (opt) {
        case 'c':
            options.settingsFile = optarg;
            break;
        case 'K':
            options.checkOnly = true;
            break;
        case 'h':
            printUsage(std::cout);
            return 0;
        case 'V':
            std::printf("%s\n", orvvpp::loggerapp::versionText().c_str());
            return 0;
        case ':':
            // argv[optind - 1] is the argument getopt_long has just consumed.
            std::cerr << "vpplogger: option " << argv[optind - 1] << " needs a value\n";
            printUsage(std::cerr);
            return 2;
        default:
            std::cerr << "vpplogger: unknown option " << argv[optind - 1] << "\n";
            printUsage(std::cerr);
            return 2;
        }
    }
    // Positional arguments are refused; like the other usage errors this exits with 2, while help
    // and version exit with 0.
    if (optind < argc) {
        std::cerr << "vpplogger: unexpected argument " << argv[optind] << "\n";
        printUsage(std::cerr);
        return 2;
    }
    // The process's exit status is whatever run() returns, for both the check-only run and the
    // service.
    orvvpp::loggerapp::LoggerService service(options);
    return service.run();
}
