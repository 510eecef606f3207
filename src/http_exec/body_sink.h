#pragma once
// The answer body as it arrives: gzip decoded when asked, kept up to a cap of decoded bytes.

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
  std::string& bytes() { return body_; }

 private:
  State append(std::string_view decoded);

  std::size_t cap_;
  std::string body_;
  bool truncated_ = false;
  bool gzip_ = false;
  bool gzip_seen_input_ = false;
  bool gzip_ended_ = true;
  z_stream zs_{};
};

}  // namespace ombrelan::http_exec
