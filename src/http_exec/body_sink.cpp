#include "http_exec/body_sink.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "common/base64.h"

namespace ombrelan::http_exec {

namespace {

// What a text holds before it first grows: nothing beyond the string itself.
const std::size_t inline_capacity = std::string().capacity();

// The Base64 text of `bytes` bytes.
std::size_t text_of(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// A big text reserved for a body is asked to be backed by huge pages where the system gives them on
// request: its first writes then take a few faults instead of one a page, which is most of what a
// fresh process pays for a big body. Only whole huge pages inside the block are named; it is a hint.
void prefer_huge_pages(char* block, std::size_t size) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  if (size < 2 * huge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + huge - 1) & ~(huge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Gives back to the system the whole pages of a block from `from` on (they read as zeros again when
// touched): a text reserved or left behind holds no memory there that the room does not count.
void release_pages(char* block, std::size_t from, std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + from + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

BodySink::BodySink(std::size_t cap, lib::AnswerText& text) : cap_(cap), text_(text) {}

BodySink::~BodySink() {
  if (gzip_) inflateEnd(&zs_);
  if (receiving_) text_.room()->receiving(-1);
}

void BodySink::expect_gzip() {
  if (gzip_) return;
  // 16 + MAX_WBITS: a gzip wrapper, not zlib or raw deflate.
  if (inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK) gzip_ = true;
}

void BodySink::encode(std::string_view bytes, std::string& out) {
  if (!carry_.empty()) {
    const std::size_t take = std::min(3 - carry_.size(), bytes.size());
    carry_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (carry_.size() < 3) return;
    common::base64_encode_append(carry_, out);
    carry_.clear();
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  if (whole > 0) common::base64_encode_append(bytes.substr(0, whole), out);
  carry_.assign(bytes.substr(whole));
}

bool BodySink::append(std::string_view decoded) {
  const bool over = decoded.size() > cap_ - size_;
  if (over) decoded = decoded.substr(0, cap_ - size_);
  lib::AnswerRoom* room = text_.room();
  if (room != nullptr && !std::exchange(receiving_, true)) room->receiving(1);
  const bool alone = room == nullptr || room->alone();
  std::string& encoded = text_.memory();
  // The whole text of the announced length, at once, for a call that receives alone: bodies one after
  // another reuse the memory of the one before. What is written of it is what counts; the rest may be
  // memory a former answer used, still in place, which it gives back once another call receives too.
  const std::size_t whole_text = text_of(std::min(announced_ > 0 ? announced_ : cap_, cap_)) + 4;
  if (announced_ > 0 && encoded.empty() && !text_.in_file() && !reserved_ && alone) {
    encoded.reserve(whole_text);
    prefer_huge_pages(encoded.data(), encoded.capacity());
    reserved_ = true;
  } else if (reserved_ && !released_ && !alone) {
    release_pages(encoded.data(), encoded.size(), encoded.capacity());
    released_ = true;
  }
  const std::size_t written_after = encoded.size() + (carry_.size() + decoded.size()) / 3 * 4;
  if (text_.take_memory(written_after - encoded.size())) {
    // Room for the last group, which end_text adds, is kept all along.
    const std::size_t text_after = written_after + 4;
    if (text_after > encoded.capacity()) {
      // Otherwise a text doubles as it grows, up to the whole text; what it holds is what is written,
      // as the pages beyond are given back (grow), so it takes room piece by piece.
      grow(std::max(text_after, std::min(2 * encoded.capacity(), whole_text)));
    }
    encode(decoded, text_.memory());
  } else {
    // No room in memory: this piece's text, and the rest of the body's after it, go into the file.
    spilled_.clear();
    encode(decoded, spilled_);
    if (auto failure = text_.append_to_file(spilled_)) {
      failure_ = std::move(*failure);
      return false;
    }
  }
  size_ += decoded.size();
  if (over) truncated_ = true;
  return true;
}

void BodySink::grow(std::size_t capacity) {
  // Into a new block, the old one given back to the system before it is freed: what a text left
  // behind as it grew is not kept resident (its size already counts in the new block).
  std::string& encoded = text_.memory();
  std::string grown;
  grown.reserve(capacity);
  grown.append(encoded);
  // What the new block may hold beyond the text (memory a former answer used) is given back too.
  release_pages(grown.data(), grown.size(), grown.capacity());
  if (encoded.capacity() > inline_capacity) release_pages(encoded.data(), 0, encoded.capacity());
  encoded = std::move(grown);
  reserved_ = false;
}

BodySink::State BodySink::feed(std::string_view bytes) {
  if (gzip_) return inflate_into(bytes);
  if (!append(bytes)) return State::unkept;
  return truncated_ ? State::full : State::more;
}

BodySink::State BodySink::inflate_into(std::string_view input) {
  if (input.empty()) return State::more;
  if (!gzip_seen_input_) {
    gzip_seen_input_ = true;
    gzip_ended_ = false;
  }
  std::array<unsigned char, 64 * 1024> out;
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs_.avail_in = static_cast<uInt>(input.size());
  while (zs_.avail_in > 0) {
    if (gzip_ended_) {
      // Another gzip member follows the one that ended, as `gzip -c a b` writes them.
      if (inflateReset(&zs_) != Z_OK) return State::corrupt;
      gzip_ended_ = false;
    }
    zs_.next_out = out.data();
    zs_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return State::corrupt;
    const std::size_t produced = out.size() - zs_.avail_out;
    if (rc == Z_STREAM_END) gzip_ended_ = true;
    const std::string_view decoded(reinterpret_cast<const char*>(out.data()), produced);
    if (produced > 0 && !append(decoded)) return State::unkept;
    if (truncated_) return State::full;
    if (rc == Z_BUF_ERROR && produced == 0) break;  // needs more input
  }
  return State::more;
}

BodySink::State BodySink::finish() const { return gzip_ && !gzip_ended_ ? State::corrupt : State::more; }

BodySink::State BodySink::end_text() {
  if (carry_.empty()) return State::more;
  std::string last;
  common::base64_encode_append(carry_, last);
  carry_.clear();
  if (auto failure = text_.append(last)) {
    failure_ = std::move(*failure);
    return State::unkept;
  }
  return State::more;
}

}  // namespace ombrelan::http_exec
