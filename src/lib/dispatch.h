#pragma once
// The command dispatcher: the shell hands it every call whose name does not begin with "plugin:".

#include "lib/call.h"
#include "lib/commands.h"

#include <array>
#include <string_view>

namespace ombrelan::lib {

// The eleven commands with the arguments each reads, in the order it reads them (the command tool's
// help lists them; the dispatcher's tests dispatch every name of this table).
struct CommandSignature {
  std::string_view name;
  std::string_view arguments;
};
inline constexpr std::array<CommandSignature, 11> command_signatures{{
    {"execute_http", "{\"request\": HttpRequest}"},
    {"execute_grpc", "{\"request\": GrpcRequest}"},
    {"inspect_grpc_reflection", "{\"request\": ReflectionRequest}"},
    {"oauth2_authorize", "{\"authorizationUrl\": text, \"callbackUrl\": text, \"timeoutMs\"?: unsigned}"},
    {"folder_sync_list", "{\"root\": text, \"dir\": text}"},
    {"folder_sync_read", "{\"root\": text, \"path\": text}"},
    {"folder_sync_write", "{\"root\": text, \"path\": text, \"content\": text}"},
    {"folder_sync_remove", "{\"root\": text, \"path\": text}"},
    {"folder_sync_device_name", "{}"},
    {"local_model_list", "{\"baseUrl\": text}"},
    {"local_model_chat", "{\"request\": LocalModelChat}"},
}};

// True when `call.name` is one of the eleven commands (compared byte for byte, whole name): the call is
// then taken (moved from) and answered, `folder_sync_device_name` before this returns, every other
// command by a task on the runtime, which this never waits for. False for any other name: the call is
// left untouched for the shell to reject with `unknown_command_text`. Runs on the event-loop thread.
bool dispatch_command(Call&& call);
bool dispatch_command(Call&& call, const CommandHandlers& handlers);

}  // namespace ombrelan::lib
