// One command text chosen for execution, with the run mark of its periodic entry.
#pragma once

#include <string>
#include <utility>

#include "data/RunMark.h"

namespace orvvpp::ctrl {

// Handed out by the wait queue, carried by the execute queue and taken over by the worker
// that runs the text; `run` marks nothing for a one-shot command. Move-only.
struct ExecuteData {
    ExecuteData() = default;
    ExecuteData(std::string text, data::RunMark mark = data::RunMark())
        : message(std::move(text)), run(std::move(mark)) {}

    std::string message;
    data::RunMark run;
};

}  // namespace orvvpp::ctrl
