// Process entry of vppcmd: command line, libcurl set-up and the application's lifecycle.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

#include <curl/curl.h>

#include "app/ConfigCheck.h"
#include "app/ReloadAnswer.h"
#include "conn/CurlHandlePool.h"
#include "conn/MqttLayer.h"
#include "app/dez_cmd.h"

namespace {

void printUsage(std::ostream& out) {
    out << "Usage: vppcmd [-c FILE] [-m FILE]\n"
           "       vppcmd --check-config [-q] [-c FILE] [-m FILE]\n"
           "       vppcmd --reload PID\n"
           "  -c, --config FILE       settings file (default "
        << orvvpp::data::SettingData::DEFAULT_SETTING_FILE
        << ")\n"
           "  -m, --mqtt-config FILE  MQTT layer configuration (default $MQTTIF_CONF,\n"
           "                          then /usr/local/etc/orvvpp/mqttif.conf)\n"
           "      --check-config      read both files, show the settings in effect and every\n"
           "                          problem, and exit (1 on any error, 0 otherwise)\n"
           "  -q, --quiet             with --check-config: show only the problems\n"
           "      --reload PID        send SIGHUP to the daemon PID and wait until it has\n"
           "                          applied the reload (exit 0) or refused it (exit 1;\n"
           "                          also when its new broker connection failed)\n"
           "  -h, --help              show this help and exit\n"
           "  -V, --version           show the version and exit\n";
}

// A bad command line: what was wrong, then the usage; exit status 2.
int usageError(const std::string& what) {
    std::cerr << "vppcmd: " << what << "\n";
    printUsage(std::cerr);
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string settingFile = orvvpp::data::SettingData::DEFAULT_SETTING_FILE;
    std::string mqttConfigFile;
    bool checkOnly = false;
    bool quiet = false;
    std::string reloadPid;
    static const option longOptions[] = {
        {"config", required_argument, nullptr, 'c'},
        {"mqtt-config", required_argument, nullptr, 'm'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"check-config", no_argument, nullptr, 'K'},
        {"quiet", no_argument, nullptr, 'q'},
        {"reload", required_argument, nullptr, 'R'},
        {nullptr, 0, nullptr, 0},
    };
    // getopt's own messages are off; the ones below name the option the same way.
    opterr = 0;
    int opt;
    // The leading ':' makes a missing value ':' rather than '?'.
    while ((opt = getopt_long(argc, argv, ":c:m:qhV", longOptions, nullptr)) != -1) {
        switch (opt) {
        case 'c':
            settingFile = optarg;
            break;
        case 'm':
            mqttConfigFile = optarg;
            break;
        case 'K':
            checkOnly = true;
            break;
        case 'q':
            quiet = true;
            break;
        case 'R':
            reloadPid = optarg;
            break;
        case 'h':
            printUsage(std::cout);
            return 0;
        case 'V':
            std::cout << "vppcmd " << VPPCMD_VERSION << std::endl;
            return 0;
        case ':':
            return usageError(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            // optopt is the unknown short option's letter, 0 for an unknown long option.
            return usageError(optopt != 0 ? std::string("unknown option -") + static_cast<char>(optopt)
                                          : std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc) {
        return usageError(std::string("unexpected argument ") + argv[optind]);
    }
    if (quiet && !checkOnly) {
        return usageError("option -q goes with --check-config only");
    }

    if (!reloadPid.empty() && checkOnly) {
        return usageError("options --reload and --check-config do not go together");
    }
    if (!reloadPid.empty()) {
        char* end = nullptr;
        errno = 0;
        const long pid = std::strtol(reloadPid.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
            return usageError("--reload needs a process id, found \"" + reloadPid + "\"");
        }
        return orvvpp::app::reloadAndWait(static_cast<pid_t>(pid), std::cerr);
    }
    if (checkOnly) {
        return orvvpp::app::checkConfig(settingFile, mqttConfigFile, quiet, std::cout, std::cerr);
    }
    if (!mqttConfigFile.empty()) {
        orvvpp::conn::setMqttConfigPath(mqttConfigFile);
    }

    // Once, before any worker thread can post to the logger service.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    auto* app = new orvvpp::app::dez_cmd(settingFile, mqttConfigFile);
    orvvpp::app::g_dezCmd = app;
    const uint32_t result = app->initMain();
    if (result != 0) {
        // A stop asked for during a long start is a stop, not a failure to restart from.
        const bool stopped = app->stopPending();
        app->deleteObjectsOnFailure();
        orvvpp::app::g_dezCmd = nullptr;
        delete app;
        curl_global_cleanup();
        return stopped ? 0 : static_cast<int>(result);
    }
    app->startMain();
    app->deleteObjects();
    if (app->hasLateWorkers()) {
        // A worker is still blocked: its objects must outlive it, so the process ends
        // here without running any destructor.
        std::_Exit(0);
    }
    orvvpp::app::g_dezCmd = nullptr;
    delete app;
    orvvpp::conn::CurlHandlePool::instance().clear();
    curl_global_cleanup();
    return 0;
}
