// The store's place in the start and the stop: opened before the intake, closed after the MQTT
// session. Main thread.
#pragma once

#include <chrono>

#include "app/AppContext.h"
#include "app/Publisher.h"
#include "ctrl/Answers.h"

namespace orvvpp::app {

// With store.path set: opens the store into `context.store`, answers the commands that the
// last run left unanswered (they were cut off by a restart) and starts its writer; the MQTT
// layer's acknowledgements go to it. Nothing while store.path is empty.
void openStore(AppContext& context, Publisher& publisher, ctrl::Answers& answers);

// At a stop, while the session is open: what the store keeps goes to the link until `deadline`.
void stopStoreSending(AppContext& context, std::chrono::steady_clock::time_point deadline);

// After the MQTT session has closed: the store takes the last acknowledgements and closes.
void closeStore(AppContext& context);

}  // namespace orvvpp::app
