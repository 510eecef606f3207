#pragma once
// The eleven commands and the seam where each command family plugs its handlers in.
//
// A family lives in src/<family>/ and builds the library `ombrelan_<family>`, which links
// `ombrelan_frame` and defines the handlers declared below for that family; src/lib/CMakeLists.txt links
// every family's library into the dispatcher.
//
// A task handler runs on the runtime (runtime.h). It reads its arguments from `args` in its declared
// order (command_args.h), does its work (blocking work through `run_blocking`), then returns its JSON
// result (null when it has none) or throws CommandError with its text. `app` lives as long as the process.

#include "lib/call.h"
#include "lib/command_args.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace ombrelan {

namespace lib {
using CommandTask = asio::awaitable<nlohmann::ordered_json> (*)(CommandArgs args, AppHandle& app);
// A command that answers at once on the calling thread, reading no arguments.
using InlineCommand = nlohmann::ordered_json (*)();
}  // namespace lib

namespace http_exec {
asio::awaitable<nlohmann::ordered_json> execute_http(lib::CommandArgs args, lib::AppHandle& app);
}  // namespace http_exec

namespace grpc_exec {
asio::awaitable<nlohmann::ordered_json> execute_grpc(lib::CommandArgs args, lib::AppHandle& app);
asio::awaitable<nlohmann::ordered_json> inspect_grpc_reflection(lib::CommandArgs args, lib::AppHandle& app);
}  // namespace grpc_exec

namespace oauth2_loopback {
asio::awaitable<nlohmann::ordered_json> oauth2_authorize(lib::CommandArgs args, lib::AppHandle& app);
}  // namespace oauth2_loopback

namespace folder_sync {
asio::awaitable<nlohmann::ordered_json> folder_sync_list(lib::CommandArgs args, lib::AppHandle& app);
asio::awaitable<nlohmann::ordered_json> folder_sync_read(lib::CommandArgs args, lib::AppHandle& app);
asio::awaitable<nlohmann::ordered_json> folder_sync_write(lib::CommandArgs args, lib::AppHandle& app);
asio::awaitable<nlohmann::ordered_json> folder_sync_remove(lib::CommandArgs args, lib::AppHandle& app);
// Runs inline on the event-loop thread: it must answer at once. Throws CommandError on failure.
nlohmann::ordered_json folder_sync_device_name();
}  // namespace folder_sync

namespace local_model {
asio::awaitable<nlohmann::ordered_json> local_model_list(lib::CommandArgs args, lib::AppHandle& app);
asio::awaitable<nlohmann::ordered_json> local_model_chat(lib::CommandArgs args, lib::AppHandle& app);
}  // namespace local_model

namespace lib {

// The handlers the dispatcher calls, one per command.
struct CommandHandlers {
  CommandTask execute_http;
  CommandTask execute_grpc;
  CommandTask inspect_grpc_reflection;
  CommandTask oauth2_authorize;
  CommandTask folder_sync_list;
  CommandTask folder_sync_read;
  CommandTask folder_sync_write;
  CommandTask folder_sync_remove;
  InlineCommand folder_sync_device_name;
  CommandTask local_model_list;
  CommandTask local_model_chat;
};

// The program's handlers: the families' functions declared above.
const CommandHandlers& program_commands();

}  // namespace lib
}  // namespace ombrelan
