#pragma once
// The answer body as it arrives: gzip decoded when asked, kept up to a cap of decoded bytes, and
// turned into Base64 text as it comes, so that the bytes and their text are never both held whole.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <zlib.h>


namespace ombrelan::http_exec {

class BodySink {
 public:
  enum class State { more, full, corrupt };

  explicit BodySink(std::size_t cap);
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // Decode gzip from the next byte on; call before the first feed.
  void expect_gzip();
  // Room for `bytes` decoded bytes (bounded by the cap), when the answer announced its length.
  void reserve(std::size_t bytes);

  // Takes the next received bytes. `full` once a byte beyond the cap arrived: the body is cut at
  // the cap and nothing more should be read. `corrupt` when the gzip stream is broken.
  State feed(std::string_view bytes);
  // At the end of the answer: `corrupt` when a gzip stream stopped before its end.
  State finish() const;

  bool truncated() const { return truncated_; }
  // The memory of the body's text so far (reserved, whether written or not), and what it will be at
  // least once `bytes` more received bytes (not gzip) are taken.
  std::size_t text_memory() const { return encoded_.capacity(); }
  std::size_t text_memory_after(std::size_t bytes) const {
    return std::max(encoded_.capacity(), encoded_.size() + (bytes / 3 + 2) * 4);
  }
  // The memory reserve(bytes) makes for the text.
  std::size_t text_memory_for(std::size_t bytes) const { return (std::min(bytes, cap_) + 2) / 3 * 4; }
  std::size_t size() const { return size_; }
  // The Base64 text of the body kept (standard alphabet, padded); call once, at the end.
  std::string take_base64();

 private:
  State append(std::string_view decoded);
  void encode(std::string_view bytes);

  std::size_t cap_;
  std::size_t size_ = 0;
  std::string encoded_;
  std::string carry_;  // the last one or two bytes, waiting for a whole group of three
  bool truncated_ = false;
  bool gzip_ = false;
  bool gzip_seen_input_ = false;
  bool gzip_ended_ = true;
  z_stream zs_{};
};

}  // namespace ombrelan::http_exec
