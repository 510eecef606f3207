/*
 * Holds the one table the dispatcher searches by name, pairing each command with a text of the
 * arguments it reads, in order, and the way it runs. Every entry except folder_sync_device_name is
 * wrapped by as_task and runs as a coroutine on the runtime. The argument text is documentation
 * only: each handler must itself read its keys in that same order.
 */
#include "lib/commands.h"

namespace ombrelan::lib {
namespace {

// Each entry: the name, the arguments in the order read, how it runs.
constexpr Command commands[] = {
    {"execute_http", R"({"request": HttpRequest})", as_task(http_exec::execute_http)},
    {"execute_grpc", R"({"request": GrpcRequest})", as_task(grpc_exec::execute_grpc)},
    {"inspect_grpc_reflection", R"({"request": ReflectionRequest})", as_task(grpc_exec::inspect_grpc_reflection)},
    {"oauth2_authorize", R"({"authorizationUrl": text, "callbackUrl": text, "timeoutMs"?: unsigned})",
     as_task(oauth2_loopback::oauth2_authorize)},
    {"folder_sync_list", R"({"root": text, "dir": text})", as_task(folder_sync::folder_sync_list)},
    {"folder_sync_read", R"({"root": text, "path": text})", as_task(folder_sync::folder_sync_read)},
    {"folder_sync_write", R"({"root": text, "path": text, "content": text})", as_task(folder_sync::folder_sync_write)},
    {"folder_sync_remove", R"({"root": text, "path": text})", as_task(folder_sync::folder_sync_remove)},
    {"folder_sync_device_name", R"({})", inline_on_loop(folder_sync::folder_sync_device_name)},
    {"local_model_list", R"({"baseUrl": text})", as_task(local_model::local_model_list)},
    {"local_model_chat", R"({"request": LocalModelChat})", as_task(local_model::local_model_chat)},
};

}  // namespace

// The span points into a static constexpr array, so it stays valid for the whole program and keeps
// the table's order.
std::span<const Command> program_commands() { return commands; }

}  // namespace ombrelan::lib
