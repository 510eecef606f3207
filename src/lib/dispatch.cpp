#include "lib/dispatch.h"

#include "lib/runtime.h"

#include <exception>

namespace ombrelan::lib {
namespace {

// How a matched command runs: as a task on the runtime, or inline on the calling thread (one is set).
struct Handler {
  CommandTask task = nullptr;
  InlineCommand inline_work = nullptr;
  explicit operator bool() const { return task != nullptr || inline_work != nullptr; }
};

// The handler's table entry for a command, or none. Names are grouped by length so a name of any
// other length is refused without comparing bytes.
Handler find_handler(std::string_view name, const CommandHandlers& h) {
  switch (name.size()) {
    case 12:
      if (name == "execute_http") return {.task = h.execute_http};
      if (name == "execute_grpc") return {.task = h.execute_grpc};
      break;
    case 16:
      if (name == "oauth2_authorize") return {.task = h.oauth2_authorize};
      if (name == "folder_sync_list") return {.task = h.folder_sync_list};
      if (name == "folder_sync_read") return {.task = h.folder_sync_read};
      if (name == "local_model_chat") return {.task = h.local_model_chat};
      if (name == "local_model_list") return {.task = h.local_model_list};
      break;
    case 17:
      if (name == "folder_sync_write") return {.task = h.folder_sync_write};
      break;
    case 18:
      if (name == "folder_sync_remove") return {.task = h.folder_sync_remove};
      break;
    case 23:
      if (name == "inspect_grpc_reflection") return {.task = h.inspect_grpc_reflection};
      if (name == "folder_sync_device_name") return {.inline_work = h.folder_sync_device_name};
      break;
    default:
      break;
  }
  return {};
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

bool dispatch_command(Call&& call, const CommandHandlers& handlers) {
  const Handler handler = find_handler(call.name, handlers);
  if (!handler) return false;
  Call taken = std::move(call);
  if (refused_too_deep(taken)) return true;
  if (handler.task != nullptr) {
    spawn(run_task(handler.task, std::move(taken)));
  } else {
    run_inline(handler.inline_work, std::move(taken));
  }
  return true;
}

}  // namespace ombrelan::lib
