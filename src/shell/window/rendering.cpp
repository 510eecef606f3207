#include "shell/window/rendering.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace ombrelan::shell {
namespace {

Rendering& chosen() {
  static Rendering rendering;
  return rendering;
}

}  // namespace

bool gpu_available(const std::filesystem::path& dri_folder, const char* software_gl_forced) {
  if (software_gl_forced != nullptr && *software_gl_forced != '\0' && std::strcmp(software_gl_forced, "0") != 0) {
    return false;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dri_folder, error)) {
    if (entry.path().filename().string().starts_with("renderD") && access(entry.path().c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

// Without a GPU (a virtual machine, a remote or headless display, no GPU driver) Mesa's software
// rasteriser is all there is, and the start-up benchmark under Xvfb measured what its set-up costs
// the window process: the engine starts GL there twice before the page process can even be launched,
// once to see whether it can hand frames over as DMA-BUFs and once to ask GL for the render device,
// about 150 ms of the start and 23 MiB of memory in all, for frames that are drawn by the CPU anyway.
// So, without a GPU:
// - the DMA-BUF renderer is off;
// - the render device is named, so the engine does not start GL to look for one. There is none to
//   name: the device only matters to the DMA-BUF renderer, which is off, so /dev/null stands for it.
// Pages are drawn without accelerated compositing as well (see the web view's settings); the window
// shows the same pixels either way. Where a GPU is present the engine's defaults stay.
std::vector<std::pair<std::string, std::string>> engine_settings(bool gpu, bool (*is_set)(const char* name)) {
  std::vector<std::pair<std::string, std::string>> settings;
  if (gpu) return settings;
  constexpr std::pair<const char*, const char*> software[] = {
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
  };
  for (const auto& [name, value] : software) {
    if (!is_set(name)) settings.emplace_back(name, value);
  }
  return settings;
}

const Rendering& choose_rendering() {
  Rendering& rendering = chosen();
  rendering.gpu = gpu_available("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  rendering.engine_variables.clear();
  const auto settings = engine_settings(rendering.gpu, [](const char* name) { return std::getenv(name) != nullptr; });
  for (const auto& [name, value] : settings) {
    if (setenv(name.c_str(), value.c_str(), 1) == 0) rendering.engine_variables.push_back(name);
  }
  return rendering;
}

const Rendering& rendering() { return chosen(); }

GAppLaunchContext* launch_context_without_engine_settings() {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : rendering().engine_variables) g_app_launch_context_unsetenv(context, name.c_str());
  return context;
}

}  // namespace ombrelan::shell
