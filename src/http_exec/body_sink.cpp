#include "http_exec/body_sink.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/base64.h"

namespace ombrelan::http_exec {

BodySink::BodySink(std::size_t cap) : cap_(cap) {}

BodySink::~BodySink() {
  if (gzip_) inflateEnd(&zs_);
}

void BodySink::expect_gzip() {
  if (gzip_) return;
  // 16 + MAX_WBITS: a gzip wrapper, not zlib or raw deflate.
  if (inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK) gzip_ = true;
}

namespace {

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

}  // namespace

void BodySink::reserve(std::size_t bytes) {
  encoded_.reserve((std::min(bytes, cap_) + 2) / 3 * 4);
  prefer_huge_pages(encoded_.data(), encoded_.capacity());
}

void BodySink::encode(std::string_view bytes) {
  if (!carry_.empty()) {
    const std::size_t take = std::min(3 - carry_.size(), bytes.size());
    carry_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (carry_.size() < 3) return;
    common::base64_encode_append(carry_, encoded_);
    carry_.clear();
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  if (whole > 0) common::base64_encode_append(bytes.substr(0, whole), encoded_);
  carry_.assign(bytes.substr(whole));
}

BodySink::State BodySink::append(std::string_view decoded) {
  const std::size_t room = cap_ - size_;
  const bool over = decoded.size() > room;
  if (over) decoded = decoded.substr(0, room);
  encode(decoded);
  size_ += decoded.size();
  if (over) {
    truncated_ = true;
    return State::full;
  }
  return State::more;
}

std::string BodySink::take_base64() {
  common::base64_encode_append(carry_, encoded_);
  carry_.clear();
  return std::move(encoded_);
}

BodySink::State BodySink::feed(std::string_view bytes) {
  if (!gzip_) return append(bytes);
  if (bytes.empty()) return State::more;
  if (!gzip_seen_input_) {
    gzip_seen_input_ = true;
    gzip_ended_ = false;
  }
  std::array<unsigned char, 64 * 1024> out;
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs_.avail_in = static_cast<uInt>(bytes.size());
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
    if (append({reinterpret_cast<const char*>(out.data()), produced}) == State::full) return State::full;
    if (rc == Z_STREAM_END) gzip_ended_ = true;
    if (rc == Z_BUF_ERROR && produced == 0) break;  // needs more input
  }
  return State::more;
}

BodySink::State BodySink::finish() const { return gzip_ && !gzip_ended_ ? State::corrupt : State::more; }

}  // namespace ombrelan::http_exec
