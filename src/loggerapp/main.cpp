// vpplogger's entry point (main thread): the logger service between the daemon and the devices.
#include <cstdio>
#include <cstring>

#include "loggerapp/LoggerVersion.h"

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", orvvpp::loggerapp::versionText().c_str());
        return 0;
    }
    std::fprintf(stderr, "vpplogger: not yet serving\n");
    return 1;
}
