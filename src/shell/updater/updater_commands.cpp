// The work of the updater's commands (network, disk) runs on the blocking pool; download progress goes
// to the page's callback named by `onEvent`.

#include "shell/updater/updater_commands.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "lib/runtime.h"
#include "shell/services/service_slots.h"

namespace ombrelan::shell {
namespace {

// A required argument as an unsigned integer; a decoding failure is rethrown as that argument's
// invalid-value error, so the page learns which key was wrong.
std::uint64_t unsigned_arg(const lib::CommandArgs& args, std::string_view key) {
  const nlohmann::ordered_json& value = args.required(key);
  try {
    return lib::as_unsigned(value);
  } catch (const lib::DecodeError& error) {
    throw args.invalid(key, error.what());
  }
}

// Page::run_callback takes a 32-bit id; a larger number such as 4294967296 is refused with the key
// named instead of being truncated to 0.
std::uint32_t callback_arg(const lib::CommandArgs& args, std::string_view key) {
  std::uint64_t id = unsigned_arg(args, key);
  if (id > std::numeric_limits<std::uint32_t>::max()) {
    throw args.invalid(key, "invalid value: integer `" + std::to_string(id) + "`, expected a callback id");
  }
  return static_cast<std::uint32_t>(id);
}

// Runs `work` on the blocking pool and answers the call with its result or its failure's text.
template <class Work>
void answer_later(const ServiceCall& call, Work work) {
  // The reply handle is copied into the job so the answer can be sent after the command handler
  // has returned; any std::exception, updater::Error included, becomes a rejection carrying its
  // what() text.
  lib::post_blocking([reply = call.reply, work = std::move(work)]() mutable {
    try {
      reply.resolve(work());
    } catch (const std::exception& error) {
      reply.reject(std::string(error.what()));
    }
  });
}

// The page is kept alive by the shared_ptr for as long as the download reports; each event becomes
// its channel JSON, and run_callback may be called from the pool thread.
updater::ProgressCallback progress_to(std::shared_ptr<Page> page, std::uint32_t callback) {
  return [page = std::move(page), callback](const updater::DownloadEvent& event) {
    page->run_callback(callback, updater::event_json(event));
  };
}

// Starts from the program's own settings; the config's "updater" object may replace the endpoint
// (only the first "endpoints" entry, and only if it is a string) and the public key, and values of
// other types are ignored.
updater::Settings settings_from(const AppConfig& config) {
  updater::Settings settings = UpdaterService::program_settings(config.version);
  auto it = config.services.find("updater");
  if (it != config.services.end() && it->is_object()) {
    const nlohmann::ordered_json& endpoints = it->value("endpoints", nlohmann::ordered_json::array());
    if (endpoints.is_array() && !endpoints.empty() && endpoints[0].is_string()) {
      settings.endpoint = endpoints[0].get<std::string>();
    }
    if (it->contains("pubkey") && (*it)["pubkey"].is_string()) settings.public_key = (*it)["pubkey"].get<std::string>();
  }
#ifdef OMBRELAN_UPDATER_TEST_SETTINGS
  // Test builds only: these environment variables are applied last, so they win over the config.
  if (const char* endpoint = std::getenv("OMBRELAN_TEST_UPDATER_ENDPOINT")) settings.endpoint = endpoint;
  if (const char* key = std::getenv("OMBRELAN_TEST_UPDATER_PUBKEY")) settings.public_key = key;
  if (const char* ca_file = std::getenv("OMBRELAN_TEST_UPDATER_CA_FILE")) settings.test_ca_file = ca_file;
#endif
  return settings;
}

class UpdaterShellService final : public ShellService {
 public:
  std::string_view name() const override { return "updater"; }

  void init(App& app) override {
    register_updater_commands(app.services(), std::make_shared<UpdaterService>(settings_from(app.config())));
  }
};

}  // namespace

// Arguments are read and checked before any work is posted, so a malformed rid or onEvent is
// rejected at once; commands without a result resolve with JSON null.
void register_updater_commands(ServiceRegistry& registry, std::shared_ptr<UpdaterService> service) {
  registry.add("updater", "check", [service](ServiceCall call) {
    answer_later(call, [service] { return service->check(); });
  });
  registry.add("updater", "download", [service](ServiceCall call) {
    lib::CommandArgs args = call.reader();
    std::uint64_t rid = unsigned_arg(args, "rid");
    auto progress = progress_to(call.page, callback_arg(args, "onEvent"));
    answer_later(call, [service, rid, progress] {
      service->download(rid, progress);
      return nlohmann::ordered_json();
    });
  });
  registry.add("updater", "install", [service](ServiceCall call) {
    std::uint64_t rid = unsigned_arg(call.reader(), "rid");
    answer_later(call, [service, rid] {
      service->install(rid);
      return nlohmann::ordered_json();
    });
  });
  registry.add("updater", "download_and_install", [service](ServiceCall call) {
    lib::CommandArgs args = call.reader();
    std::uint64_t rid = unsigned_arg(args, "rid");
    auto progress = progress_to(call.page, callback_arg(args, "onEvent"));
    answer_later(call, [service, rid, progress] {
      // Both steps run in one pool job, so the install uses the package this download just stored,
      // unless a check evicted the entry in between.
      service->download_and_install(rid, progress);
      return nlohmann::ordered_json();
    });
  });
}

std::unique_ptr<ShellService> updater_service() { return std::make_unique<UpdaterShellService>(); }

}  // namespace ombrelan::shell
