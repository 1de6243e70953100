// The store's place in the start and the stop; main thread, but for the acknowledgements,
// which come on the MQTT layer's thread.
#include "app/StoreLink.h"

#include <atomic>
#include <string>
#include <utility>

#include "wire/CommandElement.h"
#include "wire/JsonParse.h"
#include "wire/LogLocation.h"

namespace orvvpp::app {

namespace {

// The store the layer's acknowledgements go to: set before the first tagged send, cleared
// after the session has closed.
std::atomic<store::ResultStore*> g_store{nullptr};

void resultDone(std::uint64_t tag, store::Done how) {
    if (store::ResultStore* kept = g_store.load()) {
        kept->done(tag, how);
    }
}

store::Options storeOptions(const data::SettingData& setting) {
    store::Options options;
    options.path = setting.text(data::keys::store_path);
    options.sync = setting.text(data::keys::store_sync) == "normal" ? store::Sync::normal : store::Sync::full;
    options.maxBytes = static_cast<std::uint64_t>(setting.number(data::keys::store_max_bytes));
    return options;
}

}  // namespace

void openStore(AppContext& context, Publisher& publisher, ctrl::Answers& answers) {
    store::Options options = storeOptions(*context.setting);
    if (options.path.empty()) {
        return;
    }
    context.store = std::make_unique<store::ResultStore>(std::move(options), publisher, context.logger);
    // The main loop feeds the watchdog: its replies go to the store's writer.
    store::ResultStore::neverWaitHere();
    g_store.store(context.store.get());
    conn::UpperConnectionManager::setDoneHandler(resultDone);
    for (store::CommandRecord& left : context.store->open()) {
        picojson::value parsed;
        const wire::CommandElement command =
            wire::parseJson(left.text, parsed).empty() ? wire::CommandElement::find(parsed) : wire::CommandElement();
        answers.fail(ctrl::Answers::End::cutOff, command, left.id, nullptr, left.text);
    }
    context.logger->flush();
    context.stats.setStore(context.store.get());
    context.store->start();
}

void stopStoreSending(AppContext& context, std::chrono::steady_clock::time_point deadline) {
    if (context.store) {
        context.store->stopSending(deadline);
    }
}

void closeStore(AppContext& context) {
    if (!context.store) {
        return;
    }
    context.store->close();
    conn::UpperConnectionManager::setDoneHandler(nullptr);
    g_store.store(nullptr);
}

}  // namespace orvvpp::app
