// One command text chosen for execution, with the run mark of its periodic entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <picojson.h>

#include "data/RunMark.h"

namespace orvvpp::ctrl {

// Handed out by the wait queue, passed by the main loop to the pool and taken over by the worker
// that runs the text; `run` marks nothing for a one-shot command, whose text comes parsed
// already (`parsed`, else null). Move-only.
struct ExecuteData {
    ExecuteData() = default;
    ExecuteData(std::string text, data::RunMark mark = data::RunMark(),
                std::shared_ptr<picojson::value> tree = nullptr, std::uint64_t recordId = 0)
        : message(std::move(text)), run(std::move(mark)), parsed(std::move(tree)), record(recordId) {}

    std::string message;
    data::RunMark run;
    std::shared_ptr<picojson::value> parsed;
    // The store's record of a one-shot command, which its answer ends; 0: none.
    std::uint64_t record = 0;
};

}  // namespace orvvpp::ctrl
