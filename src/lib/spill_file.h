#pragma once
// A temporary file that keeps text no room in memory was left for: written at its end, read back by
// extent, its space given back extent by extent, and emptied once nothing is left in it. It is made
// on first use, unlinked from the start and readable by its user alone, so that a crash leaves
// nothing behind and nobody else reads what it holds. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrelan::lib {

class SpillFile {
 public:
  struct Extent {
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };

  // The file is made in the first of `dirs` that takes it (a missing folder is made, for the
  // user alone), once something first goes into it.
  explicit SpillFile(std::vector<std::string> dirs);
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Where a program keeps such a file: its cache folder ($XDG_CACHE_HOME, or ~/.cache), then
  // $TMPDIR (or /tmp).
  static std::vector<std::string> default_dirs();

  // Keeps `text` at the end of the file: where it went, or the text of the failure (nothing of it is
  // kept then).
  std::variant<Extent, std::string> append(std::string_view text);
  // Reads `size` bytes at `offset` (within extents appended and not dropped) into `into`.
  bool read(std::uint64_t offset, char* into, std::size_t size) const;
  // The extent's space goes back to the file system.
  void drop(Extent extent);

  // What the file holds now (extents appended and not dropped), and how long it is.
  std::uint64_t held() const;
  std::uint64_t length() const;

 private:
  // Makes the file when there is none yet; the text of the failure otherwise. Under the lock.
  std::string open_locked();

  const std::vector<std::string> dirs_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::string dir_;        // where it was made
  std::uint64_t end_ = 0;  // where the next extent goes
  std::uint64_t held_ = 0;
};

}  // namespace ombrelan::lib
