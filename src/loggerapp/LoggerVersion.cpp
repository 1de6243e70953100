// The logger service's version text (any thread): the house's version, under the logger's name.
#include "loggerapp/LoggerVersion.h"

namespace orvvpp::loggerapp {

std::string versionText()
{
    return std::string("vpplogger ") + VPPCMD_VERSION;
}

}  // namespace orvvpp::loggerapp
