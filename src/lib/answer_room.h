#pragma once
// Where `ombrelan-cmd --serve`, whose reader may stop reading, keeps the text of answers until they
// are written: the serving loop owns one for as long as it serves, and hands it to the calls it
// starts (lib::AppHandle::answer_room). The program's window has none.
//
// The rule: the text of an answer (its body as it is received, its line as it waits for the reader)
// is kept in memory while the room (64 MiB in `--serve`) has space for it, and beyond that in a
// temporary file, from which the writer hands it to the reader in order; nothing ever waits for
// room, so servers are read at their own pace and the only wait is the reader's own reading.
//
// A text is kept in memory first and in the file after, never back: from its first piece that finds
// no room on, the rest of it goes into the file, so that it is written out as its memory part, then
// its file part. Room is given back as a text is written out or dropped (a call that fails). What the
// file could not take (a full disk) is the failure of the one text that asked.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/spill_file.h"

namespace ombrelan::lib {

class AnswerRoom {
 public:
  // The file is made in the first of `file_dirs` that takes it, once a text first goes there.
  explicit AnswerRoom(std::size_t limit, std::vector<std::string> file_dirs = SpillFile::default_dirs());
  AnswerRoom(const AnswerRoom&) = delete;
  AnswerRoom& operator=(const AnswerRoom&) = delete;

  std::size_t limit() const { return limit_; }
  // What texts hold in memory now, and in the file.
  std::size_t held() const { return held_; }
  std::uint64_t in_file() const { return file_.held(); }
  SpillFile& file() { return file_; }

  // Takes room for `bytes` more in memory when it has space for them (or at any rate, `beyond`).
  bool take(std::size_t bytes, bool beyond = false);
  void give_back(std::size_t bytes);

  // How many bodies are being received (a body received alone may be given its whole length at once).
  void receiving(int change) { receiving_ += change; }
  bool alone() const { return receiving_ <= 1; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_ = 0;
  std::atomic<int> receiving_ = 0;
  SpillFile file_;
};

// One text kept in a room: its memory part, then its file part. Made and grown on one thread, then
// handed over whole (moved) to the one that writes it out. Without a room, all of it is in memory
// and nothing is counted.
class AnswerText {
 public:
  explicit AnswerText(AnswerRoom* room = nullptr) : room_(room) {}
  // `text`, kept where the room says; a text the file could not take stays in memory, beyond the
  // room (used for short texts only: the lines that say an answer could not be kept).
  AnswerText(AnswerRoom* room, std::string text);
  ~AnswerText() { clear(); }
  AnswerText(AnswerText&& other) noexcept;
  AnswerText& operator=(AnswerText&& other) noexcept;

  // Room for `bytes` more in memory, for the caller to append to memory() at once: only while
  // nothing of the text is in the file and the room has space for them.
  bool take_memory(std::size_t bytes);
  std::string& memory() { return memory_; }
  // Keeps `text` after what the text holds: in memory when take_memory allows, else in the file.
  // The text of the failure when the file could not take it (nothing of it is kept then).
  std::optional<std::string> append(std::string_view text);
  std::optional<std::string> append_to_file(std::string_view text);

  AnswerRoom* room() const { return room_; }
  std::size_t size() const { return memory_.size() + file_size_; }
  bool in_file() const { return !file_.empty(); }
  // The memory part, for a text without a room (all of it is there).
  std::string take_memory_text();

  // Writes the whole text out through `write`, in order, giving back its room and its file space as
  // each part is out; the text is empty after. False when its file part could not be read back.
  bool write_out(const std::function<void(std::string_view)>& write, std::string& buffer);
  // Drops what the text holds, giving its room and file space back.
  void clear();

 private:
  AnswerRoom* room_ = nullptr;
  std::string memory_;
  std::size_t counted_ = 0;  // room taken for the memory part
  std::vector<SpillFile::Extent> file_;
  std::size_t file_size_ = 0;
};

// An answer's line as it waits for the reader: its texts, one after another.
using AnswerLine = std::vector<AnswerText>;

}  // namespace ombrelan::lib
