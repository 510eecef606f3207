// The folder commands: four file operations run on the file pool, and the computer name, inline.

#include "folder_sync/device_name.h"
#include "folder_sync/gateway.h"
#include "lib/commands.h"
#include "lib/runtime.h"

namespace ombrelan::folder_sync {

asio::awaitable<nlohmann::ordered_json> folder_sync_list(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  std::string root = args.text("root");
  std::string dir = args.text("dir");
  // The lambda captures the locals by reference. They live in the coroutine frame, which stays in
  // place while the coroutine is suspended in the co_await on run_blocking.
  auto job = [&root, &dir] {
    FolderListing listing = list_files(root, dir);
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (FolderFile& file : listing.files) {
      // path and content are moved out because the listing is dropped once the JSON is built.
      files.push_back({{"path", std::move(file.path)}, {"content", std::move(file.content)}});
    }
    nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
    for (const SkippedEntry& entry : listing.skipped) {
      // Skip reasons go out as their names from skip_reason_name, such as "too-large".
      skipped.push_back({{"path", entry.path}, {"reason", skip_reason_name(entry.reason)}});
    }
    return nlohmann::ordered_json{{"files", std::move(files)}, {"skipped", std::move(skipped)}};
  };
  co_return co_await lib::run_blocking(job, lib::Pool::files);
}

asio::awaitable<nlohmann::ordered_json> folder_sync_read(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  std::string root = args.text("root");
  std::string path = args.text("path");
  auto job = [&root, &path] {
    std::optional<std::string> content = read_file(root, path);
    // A missing file comes back as JSON null. read_file gives nullopt for ENOENT or ENOTDIR, and
    // throws for other failures.
    return content ? nlohmann::ordered_json(std::move(*content)) : nlohmann::ordered_json(nullptr);
  };
  co_return co_await lib::run_blocking(job, lib::Pool::files);
}

asio::awaitable<nlohmann::ordered_json> folder_sync_write(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  std::string root = args.text("root");
  std::string path = args.text("path");
  std::string content = args.text("content");
  auto job = [&root, &path, &content] { write_file(root, path, content); };
  co_await lib::run_blocking(job, lib::Pool::files);
  // The command answers null only after the job has finished; write_file reports a failure by
  // throwing.
  co_return nullptr;
}

asio::awaitable<nlohmann::ordered_json> folder_sync_remove(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  std::string root = args.text("root");
  std::string path = args.text("path");
  auto job = [&root, &path] { remove_file(root, path); };
  co_await lib::run_blocking(job, lib::Pool::files);
  co_return nullptr;
}

// This runs on the calling thread, not the file pool, even though it may read a file and spawn the
// hostname program. The answer is a JSON string, "" when no source gave a name.
nlohmann::ordered_json folder_sync_device_name() { return device_name(system_device_name_sources()); }

}  // namespace ombrelan::folder_sync
