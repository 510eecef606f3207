#pragma once
// The commands, in one table, and the seam where each command family plugs its handlers in.
//
// A family lives in src/<family>/ and builds the library `ombrelan_<family>`, which links
// `ombrelan_frame` and defines the handlers declared below for that family; src/lib/CMakeLists.txt links
// every family's library into the dispatcher. A new command is its handler declared below and one
// entry in the table of commands.cpp.
//
// A task handler runs on the runtime (runtime.h). It reads its arguments from `args` in its declared
// order (command_args.h), does its work (blocking work through `run_blocking`), then returns its JSON
// result (null when it has none) or throws CommandError with its text. `app` lives as long as the process.

#include "lib/call.h"
#include "lib/command_args.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <span>
#include <string_view>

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

// How a command runs: as a task on the runtime, or inline on the calling (event-loop) thread. One of
// the two is set.
struct CommandRun {
  CommandTask task = nullptr;
  InlineCommand inline_work = nullptr;
};
constexpr CommandRun as_task(CommandTask task) { return {.task = task}; }
constexpr CommandRun inline_on_loop(InlineCommand work) { return {.inline_work = work}; }

// One command: its name (matched byte for byte, whole), the arguments it reads in the order it reads
// them (as the command tool's help shows them: "?" marks one that may be left out), and how it runs.
struct Command {
  std::string_view name;
  std::string_view arguments;
  CommandRun run;
};

// The program's commands, one entry each (commands.cpp): the dispatcher finds a call's command here,
// and the command tool's help lists them from here.
std::span<const Command> program_commands();

}  // namespace lib
}  // namespace ombrelan
