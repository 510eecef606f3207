/*
 * Keeps the updates found by checks under ids handed to the page, and carries each one through
 * download and installation. check records an Entry holding the offered update; download fetches
 * and verifies its package outside the lock, then stores it in that entry; install takes the
 * stored package, replaces the executable under a separate lock and drops the entry. Ids only
 * grow, so the map's first element is always the oldest and is the one evicted once more than four
 * are kept.
 */
#include "shell/updater/updater_service.h"

#include <system_error>

namespace ombrelan::shell {
namespace {

// Updates found by earlier checks that are still kept; older ones are forgotten.
constexpr std::size_t max_kept_updates = 4;

std::filesystem::path own_executable() {
  std::error_code error;
  // /proc/self/exe is Linux's link to the running executable; a failure yields an empty path
  // instead of an exception.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace

UpdaterService::UpdaterService(updater::Settings settings) : settings_(std::move(settings)) {}

updater::Settings UpdaterService::program_settings(std::string current_version) {
  updater::Settings settings;
  settings.current_version = std::move(current_version);
  settings.executable = own_executable();
  return settings;
}

nlohmann::ordered_json UpdaterService::check() {
  std::optional<updater::Update> update = updater::check(settings_);
  // A feed with nothing newer is answered with null, and no id is spent on it.
  if (!update) return nullptr;

  std::lock_guard lock(mutex_);
  std::uint64_t rid = next_rid_++;
  nlohmann::ordered_json answer = {
      {"rid", rid},
      {"currentVersion", update->current_version},
      {"version", update->version},
      {"date", update->date.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(update->date)},
      {"body", update->notes.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(update->notes)},
      {"rawJson", update->raw},
  };
  entries_.emplace(rid, Entry{std::move(*update), nullptr});
  while (entries_.size() > max_kept_updates) entries_.erase(entries_.begin());
  return answer;
}

updater::Update UpdaterService::update_of(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) throw updater::Error("The update was not found; check for updates again.");
  return it->second.update;
}

void UpdaterService::download(std::uint64_t rid, const updater::ProgressCallback& progress) {
  // The network work runs on a copy of the update without holding mutex_, so checks are not
  // blocked meanwhile; the entry is looked up again afterwards because a check may have evicted
  // it, and then the verified package is discarded.
  auto package = std::make_shared<const updater::VerifiedPackage>(updater::download(settings_, update_of(rid), progress));
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) throw updater::Error("The update was not found; check for updates again.");
  it->second.package = std::move(package);
}

void UpdaterService::install(std::uint64_t rid) {
  std::shared_ptr<const updater::VerifiedPackage> package;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) throw updater::Error("The update was not found; check for updates again.");
    package = it->second.package;
  }
  if (!package) throw updater::Error("The update has not been downloaded yet.");
  // mutex_ is already released, so the disk work blocks only other installations, not checks or
  // downloads.
  std::lock_guard lock(install_mutex_);
  updater::install(settings_, *package);
  std::lock_guard entries_lock(mutex_);
  // Reached only after a successful install; when updater::install throws, the entry and its
  // package stay and the install can be tried again.
  entries_.erase(rid);  // the bytes are no longer needed
}

void UpdaterService::download_and_install(std::uint64_t rid, const updater::ProgressCallback& progress) {
  download(rid, progress);
  install(rid);
}

}  // namespace ombrelan::shell
