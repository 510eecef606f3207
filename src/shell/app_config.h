#pragma once
// The application's configuration as the shell consumes it: fixed when the program is built (see
// lib/config.h, which fills it) and read-only afterwards.

#include "shell/scheme/assets.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ombrelan::shell {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // path of the page in the asset table, e.g. "index.html"
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // keys the browser storage folder and the single-instance guard
  PackageInfo package;
  std::vector<WindowConfig> windows;
  Icon icon;
  // Settings of the shell's services, by service name ("deep-link", "updater").
  nlohmann::ordered_json services = nlohmann::ordered_json::object();
  const AssetTable* assets = nullptr;
};

}  // namespace ombrelan::shell
