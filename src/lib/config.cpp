/*
 * Builds the fixed application context: product and package data, one main window, the window
 * icon, the deep-link and updater service settings, and the embedded UI assets.
 */
#include "lib/config.h"

#include "common/version.h"
#include "shell/scheme/assets.h"

#include <array>
#include <cstdint>

namespace ombrelan::lib {

// 32 × 32 pixels at 4 bytes (RGBA) each makes 4096 bytes, which matches the width and height given
// to the icon below.
extern const std::array<std::uint8_t, 32 * 32 * 4> window_icon_rgba;  // generated from icons/32x32.rgba

namespace run {

// Returns a new context on each call. The version string comes from common/version.h.
AppContext inner() {
  AppContext context;
  context.product_name = "Ombrelan";
  context.version = std::string(version);
  context.identifier = "com.kavro.desktop";
  context.package = shell::PackageInfo{
      .name = "Ombrelan",
      .version = std::string(version),
      .authors = "Ombrelan",
      .description = "Ombrelan desktop app",
      .package_name = "kavro-desktop",
  };
  // The window opens at 1440×960 and cannot be made smaller than 1024×720.
  context.windows.push_back(shell::WindowConfig{
      .label = "main",
      .title = "Ombrelan",
      .page = "index.html",
      .width = 1440,
      .height = 960,
      .min_width = 1024,
      .min_height = 720,
      .resizable = true,
      .decorations = true,
      .visible = true,
      .focus = true,
  });
  // Copies the icon bytes into the context, so the context does not refer to the static array.
  context.icon = shell::Icon{.width = 32, .height = 32, .rgba = {window_icon_rgba.begin(), window_icon_rgba.end()}};
  // The updater endpoint and public key come from build-time macros.
  context.services = {
      {"deep-link", {{"desktop", {{"schemes", {"ombrelan"}}}}}},
      {"updater", {{"endpoints", {OMBRELAN_UPDATER_ENDPOINT}}, {"pubkey", OMBRELAN_UPDATER_PUBKEY}}},
  };
  // Only a pointer is stored, so the object ui_assets returns must outlive the context.
  context.assets = &shell::ui_assets();
  return context;
}

}  // namespace run
}  // namespace ombrelan::lib
