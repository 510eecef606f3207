/*
 * Keeps spilled text in one unlinked temporary file, made lazily under the mutex by open_locked,
 * which tries each folder in turn. append claims its extent by moving end_ under the lock, then
 * writes outside the lock with pwrite, so several writers can fill separate extents at once. read
 * uses pread at the given offset. drop counts bytes down in held_ and punches a hole for each
 * extent, or truncates the file to nothing once held_ reaches zero, so end_ starts again at 0.
 */
#include "lib/spill_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ombrelan::lib {

namespace {

// Only an absolute path is taken: an unset, empty or relative value gives the fallback.
std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value == '/' ? std::string(value) : std::move(fallback);
}

// Makes `dir` (and the folders above it) for the user alone where missing.
void make_dirs(const std::string& dir) {
  // Makes each prefix up to a slash, from the first below the root, then the whole path. For
  // "/a/b" that is "/a", then "/a/b". mkdir failures, such as a folder that already exists, are
  // ignored.
  for (std::size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    ::mkdir(dir.substr(0, at).c_str(), 0700);
    if (at == std::string::npos) return;
  }
}

// An unlinked file for reading and writing, readable by its user alone; -1 and errno on failure.
int unlinked_file(const std::string& dir) {
  make_dirs(dir);
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Any other failure is returned as it is. Only errors meaning that unnamed files are unsupported
  // fall back to a named file.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a named one, unlinked at once (mkstemp makes it 0600).
  std::string name = dir + "/ombrelan-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

}  // namespace

SpillFile::SpillFile(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> SpillFile::default_dirs() {
  const std::string home = env_or("HOME", "");
  std::vector<std::string> dirs;
  // With neither XDG_CACHE_HOME nor an absolute HOME, the cache folder is skipped and only the
  // temporary folder is tried.
  const std::string cache = env_or("XDG_CACHE_HOME", home.empty() ? "" : home + "/.cache");
  if (!cache.empty()) dirs.push_back(cache + "/com.kavro.desktop");
  dirs.push_back(env_or("TMPDIR", "/tmp"));
  return dirs;
}

std::string SpillFile::open_locked() {
  if (fd_ >= 0) return {};
  std::string failures;
  for (const std::string& dir : dirs_) {
    fd_ = unlinked_file(dir);
    if (fd_ >= 0) {
      dir_ = dir;
      return {};
    }
    failures += (failures.empty() ? "" : "; ") + dir + ": " + std::strerror(errno);
  }
  return "The answer could not be kept for its reader: no temporary file could be made (" + failures + ")";
}

std::variant<SpillFile::Extent, std::string> SpillFile::append(std::string_view text) {
  Extent extent{0, text.size()};
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (std::string failure = open_locked(); !failure.empty()) return failure;
    fd = fd_;
    // The range is claimed before writing, so appends running at once get disjoint offsets.
    extent.offset = end_;
    end_ += text.size();
    held_ += text.size();
  }
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::pwrite(fd, text.data() + written, text.size() - written,
                               static_cast<off_t>(extent.offset + written));
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is reported as a full disk.
    const int error = n < 0 ? errno : ENOSPC;
    {
      // The next extent may take its place, unless another was placed after it meanwhile.
      std::lock_guard lock(mutex_);
      // Example: an extent at 100 of size 50 with end_ at 150 puts end_ back to 100. If another
      // append has moved end_ to 200, end_ stays, and drop punches the gap.
      if (end_ == extent.offset + extent.size) end_ = extent.offset;
    }
    drop(extent);
    return "The answer could not be kept for its reader: its temporary file in " + dir_ + " could not be written (" +
           std::strerror(error) + ")";
  }
  return extent;
}

bool SpillFile::read(std::uint64_t offset, char* into, std::size_t size) const {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd_, into + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void SpillFile::drop(Extent extent) {
  if (extent.size == 0) return;
  std::lock_guard lock(mutex_);
  held_ -= extent.size;
  if (held_ == 0) {
    // Nothing left: the file starts again from nothing.
    if (::ftruncate(fd_, 0) == 0) end_ = 0;
    return;
  }
  ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(extent.offset),
              static_cast<off_t>(extent.size));
}

std::uint64_t SpillFile::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t SpillFile::length() const {
  std::lock_guard lock(mutex_);
  return end_;
}

}  // namespace ombrelan::lib
