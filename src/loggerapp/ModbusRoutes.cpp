// The Modbus routes of the Router (front thread in, Modbus threads out).
#include "loggerapp/ModbusRoutes.h"

#include <utility>

#include "front/RefusalCode.h"
#include "modbus/ModbusCommand.h"
#include "wire/MessageConstants.h"

namespace orvvpp::loggerapp {

namespace {

using modbus::ModbusCommand;
using modbus::ModbusCommandRefusal;
using modbus::ModbusOutcome;
using modbus::ModbusResult;

// Missing and Bad are answered with the front's field codes and name the refused field; NoChannel
// leaves the switch and gets the same detail code that a transaction with no channel gets, so both
// ways of naming an unknown channel read alike to the caller.
front::Response refusalOf(const ModbusCommandRefusal& refusal) {
    switch (refusal.kind) {
    case ModbusCommandRefusal::Kind::Missing: return front::Response::failure(front::code::MISSING_FIELD, refusal.field);
    case ModbusCommandRefusal::Kind::Bad: return front::Response::failure(front::code::BAD_FIELD, refusal.field);
    case ModbusCommandRefusal::Kind::NoChannel: break;
    }
    return front::Response::failure(ModbusOutcome::codeOf(ModbusResult::NoChannel), refusal.field);
}

}  // namespace

// The route captures `this`, so this object must outlive every call the router makes to it.
void ModbusRoutes::addTo(Router& router) {
    router.add(wire::COMMAND_NAMES[wire::CMD_SEND_DEVICE],
               [this](front::Request request, front::Completion done) { sendDeviceCommand(std::move(request), done); });
}

void ModbusRoutes::sendDeviceCommand(front::Request request, front::Completion done) {
    ModbusCommandRefusal refusal;
    // The channel is read first so that ModbusCommand::read can be told whether that channel is
    // TCP; with no channel in the data it gets nullopt for that question.
    const std::optional<int> channel = ModbusCommand::channelOf(request.data);
    std::optional<modbus::ModbusCommandRequest> command =
        ModbusCommand::read(request.data, channel ? _service.isTcp(*channel) : std::nullopt, refusal);
    if (!command) {
        done(refusalOf(refusal));
        return;
    }
    // The target is copied out because `command` ends with this call, while the callback runs
    // later on a Modbus thread; `done` is captured by copy for the same reason.
    std::string target = command->target;
    _service.transact(command->channel, command->address, command->frame,
                      [done, target = std::move(target)](ModbusOutcome outcome) {
                          // Only Ok yields answer entries; BadFrame blames the frame field; every
                          // other result is turned into a detail code by ModbusOutcome::codeOf,
                          // with no field named.
                          if (outcome.result == ModbusResult::Ok) {
                              std::vector<front::Response::Entry> entries;
                              for (auto& [key, value] : ModbusCommand::entries(target, outcome)) {
                                  entries.push_back({key, std::move(value)});
                              }
                              done(front::Response::success(std::move(entries)));
                          } else if (outcome.result == ModbusResult::BadFrame) {
                              done(front::Response::failure(front::code::BAD_FIELD, ModbusCommand::KEY_FRAME));
                          } else {
                              done(front::Response::failure(ModbusOutcome::codeOf(outcome.result)));
                          }
                      });
}

}  // namespace orvvpp::loggerapp
