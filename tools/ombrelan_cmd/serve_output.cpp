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

void ServeOutput::answer(nlohmann::ordered_json id, bool ok, nlohmann::ordered_json value) {
  const std::string_view key = ok ? ok_key : error_key;
  const std::size_t size = id_head.size() + common::json_text_size(id) + key.size() +
                           common::json_text_size(value) + line_end.size();
  push(Line{std::move(id), key, std::move(value), size}, true);
}

void ServeOutput::fault(nlohmann::ordered_json id, std::string_view text) {
  nlohmann::ordered_json value(text);
  const std::size_t size = id_head.size() + common::json_text_size(id) + fault_key.size() +
                           common::json_text_size(value) + line_end.size();
  push(Line{std::move(id), fault_key, std::move(value), size}, false);
}

void ServeOutput::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void ServeOutput::push(Line line, bool ends_call) {
  {
    std::lock_guard lock(mutex_);
    room_.answer_waits(line.size);
    lines_.push_back(std::move(line));
    if (ends_call) --running_;
  }
  changed_.notify_all();
}

void ServeOutput::write_lines() {
  FdWriter writer(fd_);
  std::ostream out(&writer);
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
    std::size_t size = 0;
    {
      const Line line = std::move(lines_.front());
      lines_.pop_front();
      lock.unlock();
      out << id_head;
      common::write_json(out, line.id);
      out << line.key;
      common::write_json(out, line.value);
      out << line_end;
      size = line.size;
    }
    // Each line makes room as soon as it is out (what the writer's small buffer still holds is its
    // own), so that a slow reader takes answers up one by one.
    lib::note_memory_released();  // the answers' memory, made on the loops, may go back once all is quiet
    room_.answers_written(size);
    lock.lock();
  }
}

}  // namespace ombrelan::cmd
