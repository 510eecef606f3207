#include "common/json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

namespace ombrelan::common {
namespace {

using json = nlohmann::ordered_json;

// The parser's description without its exception tag, position and the input it last read:
// "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value -
// invalid literal; last read: 'tru'" gives "invalid literal at byte 9".
std::string fault_cause(std::string_view what, std::size_t position) {
  if (const std::size_t tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string_view::npos) {
    what.remove_prefix(tag + 2);
  }
  if (const std::size_t dash = what.find(" - "); dash != std::string_view::npos) what.remove_prefix(dash + 3);
  what = what.substr(0, what.find("; last read"));
  return std::string(what) + " at byte " + std::to_string(position);
}

// Builds the value from the parser's events. A container is gathered on a stack of its own and moved
// into its parent only when it ends, so that no member is ever copied; deeper containers than the bound
// are only counted.
class BoundedBuilder {
 public:
  BoundedBuilder(std::size_t max_depth, RepeatedKeys repeated) : max_depth_(max_depth), repeated_(repeated) {}

  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  bool number_integer(json::number_integer_t value) { return add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
  bool number_float(json::number_float_t value, const std::string&) { return add(json(value)); }
  bool string(std::string& value) { return add(json(std::move(value))); }
  bool binary(json::binary_t& value) { return add(json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& key) {
    if (skipped_ == 0) frames_.back().key = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    position_ = position;
    return false;
  }

  // The parser takes a NUL byte where a token may begin for the end of the text, as if it read a C
  // string: "{}\0x" would be read as "{}". Our texts carry their length, and a NUL outside a string is
  // a byte no JSON text holds, so it is refused as any other such byte is ("invalid literal"). `nul` is
  // the place of the first NUL in `text`, `parsed` what the parser said; the fault, when the parse
  // failed before the NUL or at a NUL in a string, stays as it was.
  void refuse_nul(std::string_view text, std::size_t nul, bool parsed) {
    const std::size_t position = nul + 1;  // the parser counts the byte it stopped at
    constexpr std::string_view ended = "unexpected end of input";
    const std::string refused = "invalid literal; last read: '<U+0000>'";
    if (parsed) {
      // The whole value was read before the NUL, as when other text follows it.
      const std::string_view before = text.substr(0, nul);
      const std::size_t lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
      const std::size_t line_start = lines == 0 ? 0 : before.rfind('\n') + 1;
      error_ = "[json.exception.parse_error.101] parse error at line " + std::to_string(lines + 1) + ", column " +
               std::to_string(position - line_start) + ": syntax error while parsing value - " + refused +
               "; expected end of input";
      position_ = position;
      return;
    }
    if (const std::size_t at = error_.find(ended); position_ == position && at != std::string::npos) {
      error_.replace(at, std::string::npos, refused);
    }
  }

  ParsedJson result(bool parsed) {
    ParsedJson out;
    if (!parsed) {
      out.cause = fault_cause(error_, position_);
      out.error = std::move(error_);
      if (frames_.empty()) {
        // The whole value was read and text follows it.
        if (root_.is_object()) out.read_before_fault = std::move(root_);
      } else if (frames_.front().object) {
        out.read_before_fault = object_of(std::move(frames_.front()));
      }
      return out;
    }
    out.outcome = too_deep_at_ ? ParsedJson::Outcome::too_deep : ParsedJson::Outcome::ok;
    out.value = std::move(root_);
    if (too_deep_at_) out.too_deep_at = std::move(*too_deep_at_);
    return out;
  }

 private:
  struct Frame {
    bool object;
    std::vector<json> items;
    std::vector<std::pair<std::string, json>> members;
    std::string key;
  };

  bool open(bool object) {
    if (skipped_ > 0 || frames_.size() >= max_depth_) {
      if (skipped_++ == 0 && !too_deep_at_) {
        auto& path = too_deep_at_.emplace();
        for (const Frame& frame : frames_) {
          path.push_back(frame.object ? std::optional<std::string>(frame.key) : std::nullopt);
        }
      }
      return true;
    }
    frames_.push_back(Frame{object, {}, {}, {}});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (!frame.object) return add(json(std::move(frame.items)));
    return add(object_of(std::move(frame)));
  }

  json object_of(Frame&& frame) const {
    json object = json::object();
    auto& map = object.get_ref<json::object_t&>();
    map.reserve(frame.members.size());
    if (repeated_ == RepeatedKeys::kept) {
      for (auto& [key, value] : frame.members) map.emplace_back(std::move(key), std::move(value));
      return object;
    }
    // A repeated key keeps its first place and takes the later value, as nlohmann's parser does.
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(frame.members.size());
    for (auto& [key, value] : frame.members) {
      if (auto found = seen.find(key); found != seen.end()) {
        (map.begin() + static_cast<std::ptrdiff_t>(found->second))->second = std::move(value);
        continue;
      }
      map.emplace_back(std::move(key), std::move(value));
      seen.emplace(map.back().first, map.size() - 1);
    }
    return object;
  }

  bool add(json value) {
    if (skipped_ > 0) return true;
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (Frame& top = frames_.back(); top.object) {
      top.members.emplace_back(std::move(top.key), std::move(value));
    } else {
      top.items.push_back(std::move(value));
    }
    return true;
  }

  std::size_t max_depth_;
  RepeatedKeys repeated_;
  std::vector<Frame> frames_;
  std::size_t skipped_ = 0;  // levels of the container being skipped
  std::optional<std::vector<std::optional<std::string>>> too_deep_at_;
  json root_;
  std::string error_;
  std::size_t position_ = 0;
};

// True when `text` can go between quotes as it is: no control character, quote, backslash or byte
// outside ASCII. Eight bytes are looked at at a time.
bool plain_json_text(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t flagged = (word & highs) | ((word - 0x20 * ones) & ~word & highs) |
                                  has_zero(word ^ ('"' * ones)) | has_zero(word ^ ('\\' * ones));
    if (flagged != 0) return false;
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Counts what a writer writes.
struct CountingOutput final : nlohmann::detail::output_adapter_protocol<char> {
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  std::size_t count = 0;
};

class Writer {
 public:
  explicit Writer(nlohmann::detail::output_adapter_t<char> out)
      : out_(out), serializer_(out, ' ', json::error_handler_t::replace) {}

  void write(const json& value) {
    switch (value.type()) {
      case json::value_t::object: {
        raw("{");
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
          if (!first) raw(",");
          first = false;
          text(key);
          raw(":");
          write(member);
        }
        raw("}");
        return;
      }
      case json::value_t::array: {
        raw("[");
        bool first = true;
        for (const auto& item : value.get_ref<const json::array_t&>()) {
          if (!first) raw(",");
          first = false;
          write(item);
        }
        raw("]");
        return;
      }
      case json::value_t::string: {
        const auto& s = value.get_ref<const std::string&>();
        if (plain_json_text(s)) {
          quoted(s);
        } else {
          serializer_.dump(value, false, false, 0);
        }
        return;
      }
      default:
        serializer_.dump(value, false, false, 0);
        return;
    }
  }

 private:
  void raw(std::string_view s) { out_->write_characters(s.data(), s.size()); }
  void quoted(std::string_view s) {
    raw("\"");
    raw(s);
    raw("\"");
  }
  void text(const std::string& s) {
    if (plain_json_text(s)) {
      quoted(s);
    } else {
      serializer_.dump(json(s), false, false, 0);
    }
  }

  nlohmann::detail::output_adapter_t<char> out_;
  nlohmann::detail::serializer<json> serializer_;
};

}  // namespace

ParsedJson parse_json(std::string_view text, std::size_t max_depth, RepeatedKeys repeated) {
  BoundedBuilder builder(max_depth, repeated);
  bool parsed = json::sax_parse(text, &builder);
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    builder.refuse_nul(text, nul, parsed);
    parsed = false;
  }
  return builder.result(parsed);
}

bool json_nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

void write_json(std::ostream& out, const json& value) {
  Writer(nlohmann::detail::output_adapter<char>(out)).write(value);
}

void append_json(std::string& out, const json& value) {
  Writer(nlohmann::detail::output_adapter<char>(out)).write(value);
}

std::size_t json_text_size(const json& value) {
  auto counter = std::make_shared<CountingOutput>();
  Writer(counter).write(value);
  return counter->count;
}

std::string json_text_around(std::string_view head, const json& value, std::string_view tail) {
  std::string text;
  text.reserve(head.size() + json_text_size(value) + tail.size());
  text += head;
  append_json(text, value);
  text += tail;
  return text;
}

}  // namespace ombrelan::common
