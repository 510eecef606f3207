#include "serve_output.h"

#include "common/json.h"
#include "lib/runtime.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <utility>

namespace ombrelan::cmd {
namespace {

constexpr std::string_view id_head = R"({"id":)";
constexpr std::string_view ok_key = R"(,"ok":true,"result":)";
constexpr std::string_view error_key = R"(,"ok":false,"error":)";
constexpr std::string_view fault_key = R"(,"fault":)";
constexpr std::string_view line_end = "}\n";

// Writes to a file descriptor through a small buffer; a piece bigger than the buffer goes out as it
// is. A reader that has gone away gets nothing more.
class FdWriter final : public std::streambuf {
 public:
  explicit FdWriter(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

 protected:
  int_type overflow(int_type c) override {
    flush_buffer();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto size = static_cast<std::size_t>(n);
    if (size > static_cast<std::size_t>(epptr() - pptr())) {
      flush_buffer();
      if (size >= buffer_.size()) {
        write_all({s, size});
        return n;
      }
    }
    std::memcpy(pptr(), s, size);
    pbump(static_cast<int>(n));
    return n;
  }

  int sync() override {
    flush_buffer();
    return 0;
  }

 private:
  void flush_buffer() {
    write_all({pbase(), static_cast<std::size_t>(pptr() - pbase())});
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

  void write_all(std::string_view text) {
    while (!text.empty() && !broken_) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken_ = true;
        return;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_;
  bool broken_ = false;
  std::array<char, 64 * 1024> buffer_;
};

}  // namespace

ServeOutput::ServeOutput(int fd, lib::AnswerRoom& room) : fd_(fd), room_(room), writer_([this] { write_lines(); }) {}

void ServeOutput::start_call() {
  std::lock_guard lock(mutex_);
  ++running_;
}

lib::AnswerText ServeOutput::line_text(const nlohmann::ordered_json& id, std::string_view key,
                                       const nlohmann::ordered_json& value) {
  std::string head(id_head);
  common::append_json(head, id);
  const std::size_t id_end = head.size();
  head += key;
  std::string text = common::json_text_around(head, value, line_end);
  lib::AnswerText line(&room_);
  if (line.take_memory(text.size())) {
    line.memory() = std::move(text);
  } else if (auto failure = line.append_to_file(text)) {
    // The answer is lost: what is written in its place says so (a short line, kept even beyond the room).
    head.resize(id_end);
    head += error_key;
    return lib::AnswerText(&room_, common::json_text_around(head, nlohmann::ordered_json(*failure), line_end));
  }
  return line;
}

void ServeOutput::answer(nlohmann::ordered_json id, bool ok, nlohmann::ordered_json value) {
  lib::AnswerLine line;
  line.push_back(line_text(id, ok ? ok_key : error_key, value));
  push(std::move(line), true);
}

void ServeOutput::answer_with(const nlohmann::ordered_json& id, lib::AnswerLine result) {
  std::string head(id_head);
  common::append_json(head, id);
  head += ok_key;
  result.emplace(result.begin(), &room_, std::move(head));
  result.emplace_back(&room_, std::string(line_end));
  push(std::move(result), true);
}

void ServeOutput::fault(nlohmann::ordered_json id, std::string_view text) {
  lib::AnswerLine line;
  line.push_back(line_text(id, fault_key, nlohmann::ordered_json(text)));
  push(std::move(line), false);
}

void ServeOutput::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void ServeOutput::push(lib::AnswerLine line, bool ends_call) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    if (ends_call) --running_;
  }
  changed_.notify_all();
}

void ServeOutput::write_lines() {
  FdWriter writer(fd_);
  std::ostream out(&writer);
  std::string buffer;  // what is read back from the room's file
  std::unique_lock lock(mutex_);
  for (;;) {
    if (lines_.empty()) {
      // Lines written one after another go out together; the last of them now.
      lock.unlock();
      out.flush();
      lock.lock();
    }
    changed_.wait(lock, [this] { return !lines_.empty() || (closing_ && running_ == 0); });
    if (lines_.empty()) return;
    {
      lib::AnswerLine line = std::move(lines_.front());
      lines_.pop_front();
      lock.unlock();
      // Each text gives its room back as soon as it is out (what the writer's small buffer still
      // holds is its own), so that a slow reader takes answers up piece by piece.
      for (lib::AnswerText& text : line) text.write_out([&out](std::string_view piece) { out << piece; }, buffer);
    }
    lib::note_memory_released();  // the answers' memory, made on the loops, may go back once all is quiet
    lock.lock();
  }
}

}  // namespace ombrelan::cmd
