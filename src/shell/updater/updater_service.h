#pragma once

// The self-updater as the page reaches it: a check hands out a numeric id for the update it found;
// download, install and download_and_install name that id. A downloaded package stays in memory
// (verified) until it is installed or a later check replaces it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "shell/updater/updater.h"

namespace ombrelan::shell {

class UpdaterService {
 public:
  explicit UpdaterService(updater::Settings settings);

  // The settings the program runs with: the build's feed and key, `current_version`, and the
  // program's own executable as the file to replace (resolved now, before anything can replace it).
  static updater::Settings program_settings(std::string current_version);

  // Every method blocks (network, disk) and throws updater::Error with the text for the page.

  // null when the running version is the latest, else
  // {"rid", "currentVersion", "version", "date", "body", "rawJson"} ("date" and "body" null when absent).
  nlohmann::ordered_json check();
  void download(std::uint64_t rid, const updater::ProgressCallback& progress);
  void install(std::uint64_t rid);
  void download_and_install(std::uint64_t rid, const updater::ProgressCallback& progress);

 private:
  struct Entry {
    updater::Update update;
    std::shared_ptr<const updater::VerifiedPackage> package;
  };
  updater::Update update_of(std::uint64_t rid);

  const updater::Settings settings_;
  std::mutex mutex_;  // guards entries_ and next_rid_
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_rid_ = 1;
  std::mutex install_mutex_;  // one installation at a time
};

}  // namespace ombrelan::shell
