// One command text chosen for execution, with the run mark of its periodic entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <picojson.h>

#include "data/AnswerDue.h"
#include "data/RunMark.h"
#include "wire/CommandElement.h"

namespace orvvpp::ctrl {

// Handed out by the wait queue, passed by the main loop to the pool and taken over by the worker
// that runs the text; `run` marks nothing for a one-shot command, whose text comes parsed
// already (`parsed`, else null). Move-only.
struct ExecuteData {
    ExecuteData() = default;
    ExecuteData(std::string text, data::RunMark mark = data::RunMark(),
                std::shared_ptr<picojson::value> tree = nullptr, std::uint64_t recordId = 0,
                data::AnswerDue due = data::AnswerDue(), wire::CommandElement element = wire::CommandElement())
        : message(std::move(text)), run(std::move(mark)), parsed(std::move(tree)), record(recordId),
          answer(std::move(due)), command(std::move(element)) {}
    ExecuteData(ExecuteData&&) noexcept = default;
    ExecuteData& operator=(ExecuteData&&) = delete;
    // An answer still owed goes to its fallback with the text.
    ~ExecuteData() { answer.settle(message, command, record); }

    std::string message;
    data::RunMark run;
    std::shared_ptr<picojson::value> parsed;
    // The store's record of a one-shot command, which its answer ends; 0: none.
    std::uint64_t record = 0;
    // Owed by a one-shot command and by the first run of a periodic one.
    data::AnswerDue answer;
    // The message's command, found where it was parsed: its failure reply needs no parse again.
    wire::CommandElement command;
};

}  // namespace orvvpp::ctrl
