#pragma once

// The path service: POSIX path arithmetic for the page (the same results as Node's `path.posix`) and
// the user's standard folders.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrelan::shell {

std::string path_normalize(std::string_view path);
std::string path_join(std::span<const std::string> parts);
// Resolves right to left until a path is absolute, starting from `cwd` when none is.
std::string path_resolve(std::span<const std::string> parts, std::string_view cwd);
std::string path_basename(std::string_view path, std::string_view ext = {});
std::string path_dirname(std::string_view path);
std::string path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);

// A standard folder by name: "home", "config", "data", "localData", "cache", "document", "download",
// "picture", "video", "audio", "desktop", "public", "template", "runtime", "temp", "font", and the
// application's own "appConfig", "appData", "appLocalData", "appCache", "appLog" (inside the user's
// folders, named by `identifier`). nullopt for an unknown name or a folder this system does not have.
std::optional<std::string> resolve_directory(std::string_view name, std::string_view identifier);

}  // namespace ombrelan::shell
