#include "lib/dispatch.h"

#include "lib/runtime.h"

#include <exception>

namespace ombrelan::lib {
namespace {

// The command named `name`, or none. A name of another length than every command's is refused
// without comparing bytes.
const Command* find_command(std::string_view name, std::span<const Command> commands) {
  for (const Command& command : commands) {
    if (command.name.size() == name.size() && command.name == name) return &command;
  }
  return nullptr;
}

// Rejects the call with the text of the exception being handled: a command's own text, or the
// unexpected failure named.
void reject_with_current_exception(Call& call) {
  try {
    throw;
  } catch (const CommandError& error) {
    call.reply.reject(std::string(error.what()));
  } catch (const std::exception& error) {
    call.reply.reject("The command " + call.name + " failed unexpectedly: " + error.what());
  }
}

asio::awaitable<void> run_task(CommandTask task, Call call) {
  try {
    CommandArgs args(call.name, std::move(call.args));
    nlohmann::ordered_json result = co_await task(std::move(args), *call.app);
    call.reply.resolve(std::move(result));
  } catch (...) {
    reject_with_current_exception(call);
  }
}

void run_inline(InlineCommand work, Call call) {
  try {
    call.reply.resolve(work());
  } catch (...) {
    reject_with_current_exception(call);
  }
}

// Refuses a call of a known command whose arguments are nested too deep, before the command runs.
bool refused_too_deep(Call& call) {
  std::optional<std::string> refusal = too_deep_refusal(call.name, call.args);
  if (refusal) call.reply.reject(*refusal);
  return refusal.has_value();
}

}  // namespace

bool dispatch_command(Call&& call) { return dispatch_command(std::move(call), program_commands()); }

bool dispatch_command(Call&& call, std::span<const Command> commands) {
  const Command* command = find_command(call.name, commands);
  if (command == nullptr) return false;
  Call taken = std::move(call);
  if (refused_too_deep(taken)) return true;
  if (command->run.task != nullptr) {
    spawn(run_task(command->run.task, std::move(taken)));
  } else {
    run_inline(command->run.inline_work, std::move(taken));
  }
  return true;
}

}  // namespace ombrelan::lib
