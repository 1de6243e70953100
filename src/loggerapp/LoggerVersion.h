// The logger service's version text (any thread).
#pragma once

#include <string>

namespace orvvpp::loggerapp {

std::string versionText();

}  // namespace orvvpp::loggerapp
