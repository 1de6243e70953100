// STUB until the command factory lands: a worker does nothing yet.
#include "dez_cmd.h"

namespace orvvpp {

void dez_cmd::executeOrder(ctrl::OutputDataQueue&, std::string) {}

}  // namespace orvvpp
