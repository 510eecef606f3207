#pragma once
// The answer body as it arrives: gzip decoded when asked, kept up to a cap of decoded bytes, and
// turned into Base64 text as it comes, so that the bytes and their text are never both held whole.
//
// The text is kept in an answer text (lib/answer_room.h): in memory while its room has space for it
// (counted as written, piece by piece; the pages of its block beyond what is written are given back
// to the system as it grows into a bigger block, so that they hold nothing the room does not count),
// in the room's file after. Nothing waits: every piece is taken in as it arrives.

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
  enum class State { more, full, corrupt, unkept };

  BodySink(std::size_t cap, lib::AnswerText& text);
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // Decode gzip from the next byte on; call before the first feed.
  void expect_gzip();
  // The body's length as the answer announced it (not gzip): its text is reserved at the first piece.
  void announce(std::size_t bytes) { announced_ = bytes; }

  // Takes the next received bytes, all of them. `full` once a byte beyond the cap arrived: the body is
  // cut at the cap and nothing more should be read. `corrupt` when the gzip stream is broken;
  // `unkept` when the room's file could not keep the text (failure()).
  State feed(std::string_view bytes);
  // At the end of the answer: `corrupt` when a gzip stream stopped before its end.
  State finish() const;
  // Ends the text with its last group; `unkept` when that could not be kept.
  State end_text();
  const std::string& failure() const { return failure_; }

  bool truncated() const { return truncated_; }
  std::size_t size() const { return size_; }

 private:
  // Appends decoded bytes' text: false (with failure_ set) when it could not be kept.
  bool append(std::string_view decoded);
  State inflate_into(std::string_view input);
  // Appends the Base64 text of `bytes` (after what carry_ holds) to `out`.
  void encode(std::string_view bytes, std::string& out);
  void grow(std::size_t capacity);

  std::size_t cap_;
  lib::AnswerText& text_;
  std::size_t size_ = 0;
  std::string carry_;  // the last one or two bytes, waiting for a whole group of three
  bool truncated_ = false;
  std::size_t announced_ = 0;
  bool reserved_ = false;  // the text's whole length is reserved: what is written counts
  bool released_ = false;  // what of it is not written yet was given back
  bool receiving_ = false;  // counted among the bodies the room receives
  std::string spilled_;     // a piece's text on its way to the file
  std::string failure_;
  bool gzip_ = false;
  bool gzip_seen_input_ = false;
  bool gzip_ended_ = true;
  z_stream zs_{};
};

}  // namespace ombrelan::http_exec
