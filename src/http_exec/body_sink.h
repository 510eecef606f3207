#pragma once
// The answer body as it arrives: gzip decoded when asked, kept up to a cap of decoded bytes, and
// turned into Base64 text as it comes, so that the bytes and their text are never both held whole.
//
// The text takes room in the call's share of the answer room (lib/answer_room.h) before it grows:
// what it holds is counted as its Base64 text as written (the decoded bytes' text, whatever the
// coding), piece by piece; the pages of its block beyond what is written are given back to the system
// as it grows into a bigger block, so that they hold nothing the room does not count. Received bytes
// that find no room are kept (one piece at most, and what one step of gzip decoding gave), and taken
// in by drain() once room has been made.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <zlib.h>

#include "lib/answer_room.h"

namespace ombrelan::http_exec {

class BodySink {
 public:
  enum class State { more, full, corrupt };

  BodySink(std::size_t cap, lib::AnswerRoom::Share& share);
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // Decode gzip from the next byte on; call before the first feed.
  void expect_gzip();
  // The body's length as the answer announced it (not gzip): its text is reserved at the first piece.
  void announce(std::size_t bytes) { announced_ = bytes; }

  // Takes the next received bytes, all of them. What finds no room is kept (pending()), and `resume`
  // is called once room may have been made (lib::AnswerRoom::Share::take); call only while nothing
  // is pending. `full` once a byte beyond the cap arrived: the body is cut at the cap and nothing
  // more should be read. `corrupt` when the gzip stream is broken.
  State feed(std::string_view bytes, const std::function<void()>& resume);
  // Takes in what was kept for want of room, as far as room allows now (the same way).
  State drain(const std::function<void()>& resume);
  bool pending() const { return !pending_input_.empty() || !pending_decoded_.empty(); }
  // At the end of the answer: `corrupt` when a gzip stream stopped before its end.
  State finish() const;

  bool truncated() const { return truncated_; }
  std::size_t size() const { return size_; }
  // What the text holds as the room counts it (and as the share holds).
  std::size_t held() const;
  // The size of the whole Base64 text, once the body has ended.
  std::size_t text_size() const { return encoded_.size() + (carry_.empty() ? 0 : 4); }
  // The Base64 text of the body kept (standard alphabet, padded); call once, at the end.
  std::string take_base64();

 private:
  // Appends decoded bytes once room is taken for the text they add; false (nothing appended) when
  // there is none.
  bool append(std::string_view decoded, const std::function<void()>& resume);
  // Decodes gzip input; what finds no room is kept.
  State inflate_into(std::string_view input, const std::function<void()>& resume);
  void encode(std::string_view bytes);
  void grow(std::size_t capacity);

  std::size_t cap_;
  lib::AnswerRoom::Share& share_;
  std::size_t size_ = 0;
  std::string encoded_;
  std::string carry_;  // the last one or two bytes, waiting for a whole group of three
  bool truncated_ = false;
  std::size_t announced_ = 0;
  bool reserved_ = false;  // the text's whole length is reserved: what is written counts
  bool released_ = false;  // what of it is not written yet was given back
  std::string pending_input_;    // received bytes not taken in yet (gzip: not decoded yet)
  std::string pending_decoded_;  // decoded bytes not appended yet
  bool gzip_ = false;
  bool gzip_seen_input_ = false;
  bool gzip_ended_ = true;
  z_stream zs_{};
};

}  // namespace ombrelan::http_exec
