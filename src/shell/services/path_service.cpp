/*
 * Implements POSIX path arithmetic on plain strings, without touching the file system, and looks
 * up the user's standard folders through GLib. normalize_segments is the shared core:
 * path_normalize, path_join (through path_normalize) and path_resolve all split on '/', drop empty
 * and "." segments and apply "..", then restore the leading slash, trailing slash or "." their
 * case needs. basename, dirname and extname work on the last segment directly. resolve_directory
 * maps a fixed set of names to GLib's folder getters and appends the identifier for the
 * application's own folders.
 */
#include "shell/services/path_service.h"

#include <glib.h>

#include <vector>

namespace ombrelan::shell {

namespace {

// The segments of `path` with "." dropped and ".." applied; leading ".." stay for relative paths.
std::string normalize_segments(std::string_view path, bool allow_above_root) {
  // Views into `path`, valid only while the caller's text lives; they are copied into `result`
  // before returning.
  std::vector<std::string_view> segments;
  size_t start = 0;
  // `<=` visits the piece after the last slash, so "a/b" yields "a" and then "b"; for "a/" that
  // last piece is empty and dropped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      // A ".." cancels the previous real segment but never a kept "..", so "../../a" stays as it
      // is while "a/./b/../c" becomes "a/c".
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (allow_above_root) {
        segments.push_back(segment);
      }
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string result;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) result += '/';
    result += segments[i];
  }
  return result;
}

}  // namespace

bool path_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string path_normalize(std::string_view path) {
  // Empty input means the current directory.
  if (path.empty()) return ".";
  bool absolute = path_is_absolute(path);
  bool trailing = path.back() == '/';
  std::string result = normalize_segments(path, !absolute);
  // Everything cancelled: "/.." gives "/", "a/.." gives ".", and "a/../" gives "./".
  if (result.empty()) {
    if (absolute) return "/";
    return trailing ? "./" : ".";
  }
  // "/x//y/" normalizes to "x/y", gets its trailing slash back and then its root: "/x/y/".
  if (trailing) result += '/';
  return absolute ? "/" + result : result;
}

std::string path_join(std::span<const std::string> parts) {
  std::string joined;
  for (const auto& part : parts) {
    // Empty parts add no separator, so {"a", "", "../b"} joins to "a/../b" and normalizes to "b".
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "." : path_normalize(joined);
}

std::string path_resolve(std::span<const std::string> parts, std::string_view cwd) {
  std::string resolved;
  bool absolute = false;
  // Prepends parts from last to first and stops after the first absolute one, so {"/a", "/b", "c"}
  // gives "/b/c" and "/a" is never read.
  for (size_t i = parts.size(); i-- > 0 && !absolute;) {
    if (parts[i].empty()) continue;
    resolved = parts[i] + (resolved.empty() ? "" : "/" + resolved);
    absolute = path_is_absolute(parts[i]);
  }
  if (!absolute) {
    // `cwd` is used only when no part is absolute; if `cwd` is relative too, the result stays
    // relative and may keep leading "..".
    resolved = std::string(cwd) + (resolved.empty() ? "" : "/" + resolved);
    absolute = path_is_absolute(cwd);
  }
  // Unlike path_normalize, the trailing slash is not kept, and an absolute path that cancels fully
  // gives "/".
  std::string result = normalize_segments(resolved, !absolute);
  if (absolute) return "/" + result;
  return result.empty() ? "." : result;
}

std::string path_basename(std::string_view path, std::string_view ext) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Root has no base name; any other run of trailing slashes was stripped above.
  if (path == "/") return "";
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The suffix is removed only when it matches, so ("/a/b.txt/", ".txt") gives "b".
  if (!ext.empty() && base.ends_with(ext)) base.remove_suffix(ext.size());
  return std::string(base);
}

std::string path_dirname(std::string_view path) {
  if (path.empty()) return ".";
  bool has_root = path.front() == '/';
  size_t end = std::string_view::npos;
  bool matched_slash = true;
  // Scans backwards down to index 1, never index 0, so a leading slash always counts as root.
  // Trailing slashes are skipped, and the scan stops at the first slash that follows a non-slash:
  // "/a/b/" stops at index 2 and gives "/a".
  for (size_t i = path.size() - 1; i >= 1; --i) {
    if (path[i] == '/') {
      if (!matched_slash) {
        end = i;
        break;
      }
    } else {
      matched_slash = false;
    }
  }
  // No such slash: "/a" gives "/" and "a" gives ".".
  if (end == std::string_view::npos) return has_root ? "/" : ".";
  // "//a" stops at index 1; this keeps both slashes, whereas the substring would give only one.
  if (has_root && end == 1) return "//";
  return std::string(path.substr(0, end));
}

std::string path_extname(std::string_view path) {
  // The last dot of the last segment, unless the name begins with it (".profile") or is "..".
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  // "archive.tar.gz" gives ".gz", "a." gives ".", and ".profile" gives "".
  if (dot == std::string_view::npos || dot == 0 || base == "..") return "";
  return std::string(base.substr(dot));
}

std::optional<std::string> resolve_directory(std::string_view name, std::string_view identifier) {
  // nullopt when GLib reports no such special folder for this user.
  auto special = [](GUserDirectory which) -> std::optional<std::string> {
    const char* dir = g_get_user_special_dir(which);
    if (dir == nullptr) return std::nullopt;
    return std::string(dir);
  };
  // Builds "<base>/<identifier>", plus "/<sub>" when given, for the application's own folders.
  auto inside = [&](const char* base, std::string_view sub = {}) {
    std::string dir = std::string(base) + "/" + std::string(identifier);
    if (!sub.empty()) dir += "/" + std::string(sub);
    return std::optional<std::string>(dir);
  };
  if (name == "home") return std::string(g_get_home_dir());
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "runtime") return std::string(g_get_user_runtime_dir());
  if (name == "temp") return std::string(g_get_tmp_dir());
  // The font folder is shared and has no identifier: "<user data dir>/fonts".
  if (name == "font") return std::string(g_get_user_data_dir()) + "/fonts";
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "appConfig") return inside(g_get_user_config_dir());
  if (name == "appData" || name == "appLocalData") return inside(g_get_user_data_dir());
  if (name == "appCache") return inside(g_get_user_cache_dir());
  // Logs go to "<user data dir>/<identifier>/logs".
  if (name == "appLog") return inside(g_get_user_data_dir(), "logs");
  return std::nullopt;
}

}  // namespace ombrelan::shell
