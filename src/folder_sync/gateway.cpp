// The four file operations of a linked folder. Folders are walked with descriptors opened relative to
// their parent with O_NOFOLLOW, so no step ever passes through a link, even one made while a call runs.

#include "folder_sync/gateway.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/quote.h"
#include "common/utf8.h"
#include "lib/call.h"

namespace ombrelan::folder_sync {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int read_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::string shown(const fs::path& path) { return common::utf8_lossy(path.native()); }

[[noreturn]] void fail(std::string text) { throw lib::CommandError(std::move(text)); }

[[noreturn]] void fail_system(const fs::path& path, int error) {
  fail(shown(path) + ": " + std::generic_category().message(error));
}

[[noreturn]] void fail_link(const fs::path& path) {
  fail(shown(path) + " is a link; linked folders are not followed.");
}

// An open of a file with O_NOFOLLOW reports a link at the last component as ELOOP (a folder open with
// O_DIRECTORY reports it as ENOTDIR; either way the link is not followed).
[[noreturn]] void fail_open(const fs::path& path, int error) {
  if (error == ELOOP) fail_link(path);
  fail_system(path, error);
}

fs::path root_of(std::string_view text) {
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos) {
    fail("The folder must be a full path.");
  }
  return fs::path(std::string(text));
}

// The plain names of a relative path; empty for the root itself.
std::vector<std::string> inside(std::string_view relative) {
  std::vector<std::string> names;
  if (relative.empty()) return names;
  auto refuse = [&] { fail(common::quote(relative) + " is not a path inside the linked folder."); };
  if (relative.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) refuse();
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view name = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (name.empty() || name == "." || name == "..") refuse();
    names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return names;
}

fs::path join(fs::path path, const std::vector<std::string>& names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) path /= names[i];
  return path;
}

// No existing component from the root down to the target may be a link; the root itself is not examined.
void refuse_links(const fs::path& root, const std::vector<std::string>& names) {
  fs::path built = root;
  for (const std::string& name : names) {
    built /= name;
    struct stat info {};
    if (::lstat(built.c_str(), &info) != 0) {
      const int error = errno;
      if (error == ENOENT) return;  // nothing below a missing component can be a link
      fail_system(built, error);
    }
    if (S_ISLNK(info.st_mode)) fail_link(built);
  }
}

struct Descent {
  Fd dir;         // the last folder opened; empty when the descent stopped
  int error = 0;  // why it stopped
  fs::path at;    // the path it stopped at (or reached)
};

// Opens the root, then the first `count` names below it as folders, never through a link.
Descent descend(const fs::path& root, const std::vector<std::string>& names, std::size_t count) {
  Descent descent;
  descent.at = root;
  descent.dir = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!descent.dir) {
    descent.error = errno;
    return descent;
  }
  for (std::size_t i = 0; i < count; ++i) {
    descent.at /= names[i];
    Fd next(::openat(descent.dir.get(), names[i].c_str(), dir_flags));
    if (!next) {
      descent.error = errno;
      descent.dir = Fd();
      return descent;
    }
    descent.dir = std::move(next);
  }
  return descent;
}

enum class ReadOutcome { ok, too_large, failed };

// Reads an open file whole, refusing more than `limit` bytes.
ReadOutcome read_all(int fd, std::uint64_t limit, std::string& out, int& error) {
  out.clear();
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return ReadOutcome::failed;
    }
    if (n == 0) return ReadOutcome::ok;
    if (out.size() + static_cast<std::size_t>(n) > limit) return ReadOutcome::too_large;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool ends_with_yaml(const std::string& name) { return name.size() >= 5 && name.ends_with(".yaml"); }

bool skipped_folder(const std::string& name) { return name.front() == '.' || name == "node_modules"; }

// The folder's entry names (without "." and ".."), sorted by their bytes.
std::vector<std::string> sorted_names(int dir, const fs::path& path) {
  const int duplicate = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) fail_system(path, errno);
  DIR* stream = ::fdopendir(duplicate);
  if (stream == nullptr) {
    const int error = errno;
    ::close(duplicate);
    fail_system(path, error);
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* item = ::readdir(stream);
    if (item == nullptr) {
      const int error = errno;
      ::closedir(stream);
      // A listing cut short would look like deleted files to the sync, so a read error fails it.
      if (error != 0) fail_system(path, error);
      break;
    }
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A link is never followed, but one named like a collection file, or one that leads to a folder the walk
// would enter, stands where collection files may be: the page must not take them as deleted.
bool may_stand_for_collection_files(int parent, const std::string& name) {
  if (ends_with_yaml(name)) return true;
  if (skipped_folder(name)) return false;
  struct stat target {};
  return ::fstatat(parent, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
}

class Walk {
 public:
  explicit Walk(FolderListing& listing) : listing_(listing) {}

  void folder(const Fd& dir, const fs::path& path, const std::string& prefix, std::size_t depth) {
    if (depth > max_listing_depth) return;
    for (const std::string& name : sorted_names(dir.get(), path)) entry(dir.get(), name, path, prefix, depth);
  }

 private:
  void skip(std::string path, SkipReason reason) { listing_.skipped.push_back({std::move(path), reason}); }

  void entry(int parent, const std::string& name, const fs::path& folder_path, const std::string& prefix,
             std::size_t depth) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    const std::string relative = prefix + common::utf8_lossy(name);
    if (S_ISDIR(info.st_mode)) {
      if (skipped_folder(name)) return;
      // A folder under a file's name cannot be read as that file; what lies in it is listed as usual.
      if (ends_with_yaml(name)) skip(relative, SkipReason::folder);
      if (depth + 1 > max_listing_depth) return skip(relative, SkipReason::too_deep);
      const fs::path path = folder_path / name;
      Fd child(::openat(parent, name.c_str(), dir_flags));
      if (!child) {
        const int error = errno;
        // Gone meanwhile, or swapped for a link (which O_DIRECTORY | O_NOFOLLOW reports as ENOTDIR).
        if (error == ENOENT || error == ENOTDIR || error == ELOOP) return;
        fail_system(path, error);
      }
      folder(child, path, relative + "/", depth + 1);
      return;
    }
    if (S_ISLNK(info.st_mode)) {
      if (may_stand_for_collection_files(parent, name)) skip(relative, SkipReason::link);
      return;
    }
    if (!ends_with_yaml(name)) return;
    // A pipe, socket or device under a collection file's name cannot be read as one.
    if (!S_ISREG(info.st_mode)) return skip(relative, SkipReason::unreadable);
    if (static_cast<std::uint64_t>(info.st_size) > max_listed_file_size) return skip(relative, SkipReason::too_large);
    if (listing_.files.size() >= max_listed_files) {
      fail("The folder holds too many files to be a collection folder.");
    }
    Fd file(::openat(parent, name.c_str(), read_flags));
    if (!file) {
      // Gone meanwhile, or swapped for a link: neither is a file of the folder any more.
      if (errno == EACCES || errno == EPERM) return skip(relative, SkipReason::denied);
      if (errno != ENOENT && errno != ELOOP) skip(relative, SkipReason::unreadable);
      return;
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return skip(relative, SkipReason::unreadable);
    std::string content;
    int error = 0;
    switch (read_all(file.get(), max_listed_file_size, content, error)) {
      case ReadOutcome::ok: break;
      case ReadOutcome::too_large: return skip(relative, SkipReason::too_large);
      case ReadOutcome::failed: return skip(relative, SkipReason::unreadable);
    }
    if (!common::utf8_is_valid(content)) return skip(relative, SkipReason::unreadable);
    listing_.files.push_back(FolderFile{relative, std::move(content)});
  }

  FolderListing& listing_;
};

// Opens the temporary file and takes an exclusive lock on it, so that writers of one file (threads of this
// process, or other processes on the same folder) take turns: run together, one would truncate or rename
// away the file another is still writing, mixing their contents or failing a write whose bytes did land.
// The lock belongs to the file, not the name: a writer that waited on a file the previous holder has since
// renamed over the target (or removed) finds the name gone or pointing elsewhere, and opens it again.
Fd lock_temporary(int parent, const std::string& temporary, const fs::path& target) {
  while (true) {
    Fd file(::openat(parent, temporary.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) fail_system(target, errno);
    while (::flock(file.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // A file system without locks (some network shares): writes there go unlocked, as they always did.
      if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) return file;
      fail_system(target, errno);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(file.get(), &held) != 0) fail_system(target, errno);
    if (::fstatat(parent, temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return file;
    }
  }
}

}  // namespace

std::string temporary_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  std::string result(name);
  // A name without an extension (or with only a leading dot) gets an empty one: "device" -> "device.".
  if (dot == std::string_view::npos || dot == 0) result += '.';
  result += temporary_suffix;
  return result;
}

std::string_view skip_reason_name(SkipReason reason) {
  switch (reason) {
    case SkipReason::too_large: return "too-large";
    case SkipReason::too_deep: return "too-deep";
    case SkipReason::unreadable: return "unreadable";
    case SkipReason::denied: return "denied";
    case SkipReason::link: return "link";
    case SkipReason::folder: return "folder";
  }
  return "unreadable";
}

FolderListing list_files(std::string_view root_text, std::string_view dir) {
  const fs::path root = root_of(root_text);
  const std::vector<std::string> names = inside(dir);
  refuse_links(root, names);
  Descent descent = descend(root, names, names.size());
  FolderListing listing;
  if (!descent.dir) {
    if (descent.error == ENOENT) return listing;
    fail_open(descent.at, descent.error);
  }
  Walk walk(listing);
  walk.folder(descent.dir, descent.at, "", 0);
  return listing;
}

std::optional<std::string> read_file(std::string_view root_text, std::string_view path) {
  const fs::path root = root_of(root_text);
  const std::vector<std::string> names = inside(path);
  refuse_links(root, names);
  const fs::path target = join(root, names, names.size());
  Fd file;
  if (names.empty()) {
    file = Fd(::open(root.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  } else {
    Descent descent = descend(root, names, names.size() - 1);
    if (!descent.dir) {
      if (descent.error == ENOENT || descent.error == ENOTDIR) return std::nullopt;
      fail_open(descent.at, descent.error);
    }
    file = Fd(::openat(descent.dir.get(), names.back().c_str(), read_flags));
  }
  if (!file) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    fail_open(target, error);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail_system(target, errno);
  if (S_ISDIR(info.st_mode)) fail_system(target, EISDIR);
  // A pipe or device would block the read or never end.
  if (!S_ISREG(info.st_mode)) fail(shown(target) + ": not a regular file");
  std::string content;
  int error = 0;
  switch (read_all(file.get(), max_read_size, content, error)) {
    case ReadOutcome::ok: break;
    case ReadOutcome::too_large: fail_system(target, EFBIG);
    case ReadOutcome::failed: fail_system(target, error);
  }
  if (!common::utf8_is_valid(content)) fail(shown(target) + ": the file is not valid UTF-8 text");
  return content;
}

void write_file(std::string_view root_text, std::string_view path, std::string_view content) {
  const fs::path root = root_of(root_text);
  const std::vector<std::string> names = inside(path);
  if (names.empty()) fail("Name a file inside the linked folder.");
  refuse_links(root, names);
  const fs::path target = join(root, names, names.size());
  const fs::path parent_path = target.parent_path();
  const std::string temporary = temporary_name(names.back());

  std::error_code created;
  fs::create_directories(root, created);
  if (created) fail(shown(parent_path) + ": " + created.message());
  Fd parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) fail_system(parent_path, errno);
  fs::path built = root;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    built /= names[i];
    if (::mkdirat(parent.get(), names[i].c_str(), 0777) != 0 && errno != EEXIST) fail_system(parent_path, errno);
    Fd next(::openat(parent.get(), names[i].c_str(), dir_flags));
    if (!next) {
      if (errno == ELOOP) fail_link(built);
      fail_system(parent_path, errno);
    }
    parent = std::move(next);
  }

  const std::string& name = names.back();
  // The temporary file stays locked until it has taken the target's place (or been removed).
  Fd file = lock_temporary(parent.get(), temporary, target);
  auto discard = [&] { ::unlinkat(parent.get(), temporary.c_str(), 0); };
  if (::ftruncate(file.get(), 0) != 0) {
    const int error = errno;
    discard();
    fail_system(target, error);
  }
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      discard();
      fail_system(target, error);
    }
    written += static_cast<std::size_t>(n);
  }
  // The new content is on the disk before it takes the target's place.
  if (::fsync(file.get()) != 0) {
    const int error = errno;
    discard();
    fail_system(target, error);
  }
  if (::renameat(parent.get(), temporary.c_str(), parent.get(), name.c_str()) != 0) {
    const int error = errno;
    discard();
    fail_system(target, error);
  }
}

void remove_file(std::string_view root_text, std::string_view path) {
  const fs::path root = root_of(root_text);
  const std::vector<std::string> names = inside(path);
  if (names.empty()) fail("Name a file inside the linked folder.");
  refuse_links(root, names);
  const fs::path target = join(root, names, names.size());

  // folders[i] is the root followed by the first i names.
  std::vector<Fd> folders;
  folders.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folders.back()) {
    if (errno == ENOENT) return;
    fail_system(root, errno);
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Fd next(::openat(folders.back().get(), names[i].c_str(), dir_flags));
    if (!next) {
      const int error = errno;
      if (error == ENOENT) return;
      fail_open(join(root, names, i + 1), error);
    }
    folders.push_back(std::move(next));
  }
  if (::unlinkat(folders.back().get(), names.back().c_str(), 0) != 0) {
    const int error = errno;
    if (error == ENOENT) return;
    fail_system(target, error);
  }
  // Folders left empty go too, up to but never including the root.
  for (std::size_t i = folders.size() - 1; i > 0; --i) {
    if (::unlinkat(folders[i - 1].get(), names[i - 1].c_str(), AT_REMOVEDIR) != 0) break;
  }
}

}  // namespace ombrelan::folder_sync
