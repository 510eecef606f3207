#pragma once
// How the web engine draws on this machine, decided once at start, before the toolkit, the engine or
// any other thread exists.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace ombrelan::shell {

struct Rendering {
  bool gpu = false;  // a GPU does the drawing: the engine's own defaults apply
  // Environment variables this program set for the engine (the programs it opens do not get them).
  std::vector<std::string> engine_variables;
};

// True when a DRM render node in `dri_folder` can be opened by this user and `software_gl_forced`
// (the value of LIBGL_ALWAYS_SOFTWARE, null when unset) does not force software GL.
bool gpu_available(const std::filesystem::path& dri_folder, const char* software_gl_forced);

// The engine settings for a machine with or without a GPU, as environment variables to set; a
// variable the user has set already (`is_set`) is left to the user.
std::vector<std::pair<std::string, std::string>> engine_settings(bool gpu, bool (*is_set)(const char* name));

// Looks at this machine and sets the engine's settings in the environment. Call once, first thing
// in main: the environment is changed while no other thread can read it.
const Rendering& choose_rendering();

// The choice made by choose_rendering (no GPU if it was never made).
const Rendering& rendering();

// A launch context for programs this one opens: the environment without the engine variables set
// above. Free with g_object_unref.
GAppLaunchContext* launch_context_without_engine_settings();

}  // namespace ombrelan::shell
