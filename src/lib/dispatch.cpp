#include "lib/dispatch.h"

#include "lib/runtime.h"

#include <exception>

namespace ombrelan::lib {
namespace {

// The handler's table entry for a task command, or null. Names are grouped by length so a name of any
// other length is refused without comparing bytes.
CommandTask find_task(std::string_view name, const CommandHandlers& h) {
  switch (name.size()) {
    case 12:
      if (name == "execute_http") return h.execute_http;
      if (name == "execute_grpc") return h.execute_grpc;
      break;
    case 16:
      if (name == "oauth2_authorize") return h.oauth2_authorize;
      if (name == "folder_sync_list") return h.folder_sync_list;
      if (name == "folder_sync_read") return h.folder_sync_read;
      if (name == "local_model_chat") return h.local_model_chat;
      if (name == "local_model_list") return h.local_model_list;
      break;
    case 17:
      if (name == "folder_sync_write") return h.folder_sync_write;
      break;
    case 18:
      if (name == "folder_sync_remove") return h.folder_sync_remove;
      break;
    case 23:
      if (name == "inspect_grpc_reflection") return h.inspect_grpc_reflection;
      break;
    default:
      break;
  }
  return nullptr;
}

std::string unexpected_failure_text(const std::string& name, const char* what) {
  return "The command " + name + " failed unexpectedly: " + what;
}

asio::awaitable<void> run_task(CommandTask task, Call call) {
  try {
    CommandArgs args(call.name, std::move(call.args));
    nlohmann::ordered_json result = co_await task(std::move(args), *call.app);
    call.reply.resolve(std::move(result));
  } catch (const CommandError& error) {
    call.reply.reject(std::string(error.what()));
  } catch (const std::exception& error) {
    call.reply.reject(unexpected_failure_text(call.name, error.what()));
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
  if (call.name.size() == 23 && call.name == "folder_sync_device_name") {
    Call taken = std::move(call);
    if (refused_too_deep(taken)) return true;
    try {
      taken.reply.resolve(handlers.folder_sync_device_name());
    } catch (const CommandError& error) {
      taken.reply.reject(std::string(error.what()));
    } catch (const std::exception& error) {
      taken.reply.reject(unexpected_failure_text(taken.name, error.what()));
    }
    return true;
  }
  CommandTask task = find_task(call.name, handlers);
  if (task == nullptr) return false;
  if (Call taken = std::move(call); !refused_too_deep(taken)) spawn(run_task(task, std::move(taken)));
  return true;
}

}  // namespace ombrelan::lib
