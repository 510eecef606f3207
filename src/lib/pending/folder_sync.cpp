// Stand-in until src/folder_sync/ provides the handlers (see lib/commands.h).
#include "lib/commands.h"

namespace ombrelan::folder_sync {

// Reads its keys in the same order as its table entry, so a missing or mistyped argument is
// reported before the not-available error.
asio::awaitable<nlohmann::json> folder_sync_list(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  args.text("root");
  args.text("dir");
  // The co_return below makes this body a coroutine, so this exception is stored and rethrown to
  // run_task when it awaits the task.
  throw lib::not_available(args.command());
  co_return nullptr;
}

asio::awaitable<nlohmann::json> folder_sync_read(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  args.text("root");
  args.text("path");
  throw lib::not_available(args.command());
  co_return nullptr;
}

// content is read last, after root and path, so its errors show only once those two are valid.
asio::awaitable<nlohmann::json> folder_sync_write(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  args.text("root");
  args.text("path");
  args.text("content");
  throw lib::not_available(args.command());
  co_return nullptr;
}

asio::awaitable<nlohmann::json> folder_sync_remove(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  args.text("root");
  args.text("path");
  throw lib::not_available(args.command());
  co_return nullptr;
}

// Runs inline on the event-loop thread, where run_inline turns this CommandError into the call's
// rejection.
nlohmann::json folder_sync_device_name() { throw lib::not_available("folder_sync_device_name"); }

}  // namespace ombrelan::folder_sync
