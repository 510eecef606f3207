/*
 * Implements the memory budget that answer texts share. AnswerRoom::take reserves bytes atomically
 * against the limit. Each AnswerText records what it took in counted_ and gives it back in
 * write_out, take_memory_text or clear. Once a text finds no room, its later pieces go to the
 * room's SpillFile as extents, and write_out emits the memory part, then the extents in order,
 * dropping each one.
 */
#include "lib/answer_room.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace ombrelan::lib {

AnswerRoom::AnswerRoom(std::size_t limit, std::vector<std::string> file_dirs)
    : limit_(limit), file_(std::move(file_dirs)) {}

bool AnswerRoom::take(std::size_t bytes, bool beyond) {
  std::size_t held = held_.load();
  do {
    // A failed exchange reloads held, so the limit is checked again against the current total.
    // With limit 64, held 60 and bytes 8, the call is refused unless `beyond` is set.
    if (!beyond && held + bytes > limit_) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void AnswerRoom::give_back(std::size_t bytes) { held_ -= bytes; }

AnswerText::AnswerText(AnswerRoom* room, std::string text) : room_(room) {
  // Without a room, the text is kept in memory and not counted.
  if (room_ == nullptr || room_->take(text.size())) {
    counted_ = room_ != nullptr ? text.size() : 0;
    memory_ = std::move(text);
  } else if (append_to_file(text).has_value()) {  // the file could not take it
    room_->take(text.size(), true);
    counted_ = text.size();
    memory_ = std::move(text);
  }
}

AnswerText::AnswerText(AnswerText&& other) noexcept
    : room_(other.room_),
      memory_(std::move(other.memory_)),
      counted_(std::exchange(other.counted_, 0)),
      file_(std::move(other.file_)),
      file_size_(std::exchange(other.file_size_, 0)) {
  // The sources are emptied and their counts zeroed, so the moved-from text's destructor gives
  // nothing back twice.
  other.memory_.clear();
  other.file_.clear();
}

AnswerText& AnswerText::operator=(AnswerText&& other) noexcept {
  if (this != &other) {
    // This text's own room and extents are released before it takes over the other's.
    clear();
    room_ = other.room_;
    memory_ = std::move(other.memory_);
    counted_ = std::exchange(other.counted_, 0);
    file_ = std::move(other.file_);
    file_size_ = std::exchange(other.file_size_, 0);
    other.memory_.clear();
    other.file_.clear();
  }
  return *this;
}

bool AnswerText::take_memory(std::size_t bytes) {
  if (room_ == nullptr) return true;
  // Once any part is in the file, memory is refused even when the room has space, which keeps the
  // memory-then-file order.
  if (!file_.empty() || !room_->take(bytes)) return false;
  counted_ += bytes;
  return true;
}

std::optional<std::string> AnswerText::append(std::string_view text) {
  if (!take_memory(text.size())) return append_to_file(text);
  memory_.append(text);
  return std::nullopt;
}

std::optional<std::string> AnswerText::append_to_file(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto kept = room_->file().append(text);
  if (auto* failure = std::get_if<std::string>(&kept)) return std::move(*failure);
  const auto extent = std::get<SpillFile::Extent>(kept);
  // Pieces that follow one another in the file are one extent.
  if (!file_.empty() && file_.back().offset + file_.back().size == extent.offset) {
    file_.back().size += extent.size;
  } else {
    file_.push_back(extent);
  }
  file_size_ += text.size();
  return std::nullopt;
}

std::string AnswerText::take_memory_text() {
  if (room_ != nullptr) room_->give_back(std::exchange(counted_, 0));
  return std::exchange(memory_, {});
}

bool AnswerText::write_out(const std::function<void(std::string_view)>& write, std::string& buffer) {
  if (!memory_.empty()) write(memory_);
  // Memory room is given back right after that part is written, before any file part is read.
  if (room_ != nullptr) room_->give_back(std::exchange(counted_, 0));
  memory_ = std::string();
  bool whole = true;
  for (const SpillFile::Extent& extent : file_) {
    // The buffer grows to at least 1 MiB and is reused across extents.
    buffer.resize(std::max<std::size_t>(buffer.size(), std::size_t{1} << 20));
    for (std::size_t at = 0; whole && at < extent.size;) {
      const std::size_t n = std::min(buffer.size(), extent.size - at);
      // After a failed read nothing more is written, but every extent is still dropped, so the
      // file space is freed and false is returned.
      whole = room_->file().read(extent.offset + at, buffer.data(), n);
      if (whole) write(std::string_view(buffer.data(), n));
      at += n;
    }
    room_->file().drop(extent);
  }
  file_.clear();
  file_size_ = 0;
  return whole;
}

void AnswerText::clear() {
  if (room_ != nullptr) {
    room_->give_back(std::exchange(counted_, 0));
    for (const SpillFile::Extent& extent : file_) room_->file().drop(extent);
  }
  memory_ = std::string();
  file_.clear();
  file_size_ = 0;
}

}  // namespace ombrelan::lib
