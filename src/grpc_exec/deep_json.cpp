#include "grpc_exec/deep_json.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>
#include <unordered_set>
#include <vector>

namespace ombrelan::grpc_exec {
namespace {

namespace pb = google::protobuf;
using Json = nlohmann::ordered_json;

constexpr std::string_view type_url_prefix = "type.googleapis.com/";

std::string type_url(const pb::Descriptor& type) { return std::string(type_url_prefix) + type.full_name(); }

bool is_named(const pb::Descriptor& type, std::string_view name) { return type.full_name() == name; }

bool is_message_field(const pb::FieldDescriptor* field) {
  return field != nullptr && field->type() == pb::FieldDescriptor::TYPE_MESSAGE;
}

// ---- the binary form ----

enum WireType { wire_varint = 0, wire_fixed64 = 1, wire_length = 2, wire_group = 3, wire_group_end = 4, wire_fixed32 = 5 };

// One field record of a message's binary form.
struct Record {
  int number = 0;
  int wire_type = 0;
  std::string_view whole;    // from its tag to its end
  std::string_view payload;  // the bytes of a length-delimited record
};

// The records of a message's binary form, one after the other. A group is passed over whole (the
// library's JSON mapping has no form for groups).
class Records {
 public:
  explicit Records(std::string_view bytes) : rest_(bytes) {}

  // The next record; false at the end, and on bytes that do not decode (then bad()).
  bool next(Record& record) {
    if (rest_.empty() || bad_) return false;
    const char* start = rest_.data();
    std::uint64_t tag = 0;
    if (!varint(tag) || !value(tag, record.payload)) {
      bad_ = true;
      return false;
    }
    record.number = static_cast<int>(tag >> 3);
    record.wire_type = static_cast<int>(tag & 7);
    record.whole = std::string_view(start, static_cast<std::size_t>(rest_.data() - start));
    return true;
  }
  bool bad() const { return bad_; }

 private:
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return false;
      const auto byte = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool skip(std::uint64_t count) {
    if (count > rest_.size()) return false;
    rest_.remove_prefix(static_cast<std::size_t>(count));
    return true;
  }
  // Passes over the value of the record with `tag`; a length-delimited one's bytes go to `payload`.
  bool value(std::uint64_t tag, std::string_view& payload) {
    const std::uint64_t number = tag >> 3;
    if (number == 0 || number > 0x1fffffff) return false;
    payload = {};
    std::uint64_t ignored = 0;
    switch (tag & 7) {
      case wire_varint: return varint(ignored);
      case wire_fixed64: return skip(8);
      case wire_fixed32: return skip(4);
      case wire_length: {
        std::uint64_t size = 0;
        if (!varint(size) || size > rest_.size()) return false;
        payload = rest_.substr(0, static_cast<std::size_t>(size));
        return skip(size);
      }
      case wire_group: {
        // Up to the end tag of this group, counting the groups inside it.
        std::uint64_t open = 1;
        while (open > 0) {
          std::uint64_t inner = 0;
          if (!varint(inner) || (inner >> 3) == 0) return false;
          if ((inner & 7) == wire_group_end) {
            --open;
            if (open == 0 && (inner >> 3) != number) return false;
          } else if ((inner & 7) == wire_group) {
            ++open;
          } else {
            std::string_view nested;
            if (!value(inner, nested)) return false;
          }
        }
        return true;
      }
      default: return false;
    }
  }

  std::string_view rest_;
  bool bad_ = false;
};

void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// A length-delimited record of field `number`.
void append_record(std::string& out, int number, std::string_view payload) {
  append_varint(out, (static_cast<std::uint64_t>(number) << 3) | wire_length);
  append_varint(out, payload.size());
  out += payload;
}

// ---- compact JSON text as the library writes it ----

// One past the closing quote of the JSON string that begins at `at`.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the compact JSON value that begins at `at`.
std::size_t value_end(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i) - 1;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return text.size();
}

struct Member {
  std::string_view key;    // the name as written, quotes included
  std::string_view value;  // the value's text
};

// The members of a compact JSON object, in order.
std::vector<Member> members(std::string_view object) {
  std::vector<Member> found;
  std::size_t at = 1;
  while (at < object.size() && object[at] == '"') {
    const std::size_t name_end = string_end(object, at);
    const std::size_t start = name_end + 1;  // past the colon
    const std::size_t end = value_end(object, start);
    found.push_back({object.substr(at, name_end - at), object.substr(start, end - start)});
    at = end + 1;  // past the comma
  }
  return found;
}

// The elements of a compact JSON array, in order.
std::vector<std::string_view> elements(std::string_view array) {
  std::vector<std::string_view> found;
  std::size_t at = 1;
  while (at < array.size() && array[at] != ']') {
    const std::size_t end = value_end(array, at);
    found.push_back(array.substr(at, end - at));
    at = end + 1;
  }
  return found;
}

// The field a JSON key names, as the library's reader matches it: its name or its JSON name.
const pb::FieldDescriptor* field_named(const pb::Descriptor& type, const std::string& key) {
  if (const auto* field = type.FindFieldByName(key)) return field;
  for (int i = 0; i < type.field_count(); ++i) {
    if (type.field(i)->json_name() == key) return type.field(i);
  }
  return nullptr;
}

// Where the library says a fault lies, as it writes its texts: "(place) name: reason" or
// "(place): reason", without the parentheses when the place is empty. Texts of its JSON parser (they
// quote the text around the fault on lines of their own) name no place.
struct Fault {
  bool placed = false;
  std::string place;
  std::string rest;  // what follows the place
};

Fault fault_of(std::string_view text) {
  // The parser's texts end with the text around the fault and a line pointing at it.
  const std::size_t last_line = text.rfind('\n');
  if (last_line != std::string_view::npos && text.front() != '(' &&
      text.find_first_not_of(' ', last_line + 1) == text.size() - 1 && text.back() == '^') {
    return {false, {}, std::string(text)};
  }
  if (!text.empty() && text.front() == '(') {
    const std::size_t close = text.find(')');
    if (close != std::string_view::npos) {
      return {true, std::string(text.substr(1, close - 1)), std::string(text.substr(close + 1))};
    }
  }
  if (!text.empty() && text.front() == ':') return {true, {}, std::string(text)};
  return {true, {}, " " + std::string(text)};
}

std::string fault_text(const Fault& fault) {
  if (!fault.placed) return fault.rest;
  if (!fault.place.empty()) return "(" + fault.place + ")" + fault.rest;
  if (!fault.rest.empty() && fault.rest.front() == ' ') return fault.rest.substr(1);
  return fault.rest;
}

// One place after another, as the library joins them.
std::string join(std::string_view at, std::string_view inner) {
  if (at.empty()) return std::string(inner);
  if (inner.empty()) return std::string(at);
  std::string joined(at);
  if (inner.front() != '[') joined += '.';
  joined += inner;
  return joined;
}

// How the library writes the place of the k-th element begun in a list: nothing before the first.
std::string index_after(long begun) { return begun > 0 ? "[" + std::to_string(begun - 1) + "]" : std::string(); }

// Reads "[n]" at the front of `text`; the number, or -1.
long leading_index(std::string_view& text) {
  if (text.size() < 3 || text.front() != '[') return -1;
  std::size_t i = 1;
  long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
  if (i == 1 || i >= text.size() || text[i] != ']') return -1;
  text.remove_prefix(i + 1);
  return value;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_json_space(text[at])) ++at;
  return at;
}

// Copies the well-formed JSON value at `at` to `out` with the contents of each Any (an object with a
// member "@type") left out: only its "@type" stays, and for a type of its own form the names of its
// other members (with null values); returns where the value ends.
std::size_t copy_without_anys(const pb::DescriptorPool& pool, std::string_view text, std::size_t at,
                              std::string& out) {
  at = skip_space(text, at);
  if (at >= text.size()) return at;
  const char c = text[at];
  if (c == '"') {
    const std::size_t end = string_end(text, at);
    out.append(text.substr(at, end - at));
    return end;
  }
  if (c != '{' && c != '[') {
    std::size_t end = at;
    while (end < text.size() && !is_json_space(text[end]) && text[end] != ',' && text[end] != '}' &&
           text[end] != ']') {
      ++end;
    }
    out.append(text.substr(at, end - at));
    return end;
  }
  const char close = c == '{' ? '}' : ']';
  std::string inner(1, c);
  std::string type_member;               // the first "@type" member, as written
  std::string type_name;                 // its value, when a string
  std::vector<std::string_view> others;  // the other members' names
  std::size_t i = skip_space(text, at + 1);
  bool first = true;
  while (i < text.size() && text[i] != close) {
    if (!first) inner += ',';
    first = false;
    std::size_t value_at = i;
    std::string_view key;
    if (c == '{') {
      const std::size_t key_end = string_end(text, i);
      key = text.substr(i, key_end - i);
      inner.append(key);
      inner += ':';
      value_at = skip_space(text, key_end) + 1;  // past the colon
    }
    const std::size_t before = inner.size();
    i = skip_space(text, copy_without_anys(pool, text, value_at, inner));
    if (c == '{') {
      const bool is_type = key == "\"@type\"" ||
                           (key.find('\\') != std::string_view::npos && Json::parse(key).get<std::string>() == "@type");
      if (is_type && type_member.empty()) {
        const std::string_view value = std::string_view(inner).substr(before);
        type_member = std::string(key) + ":" + std::string(value);
        if (!value.empty() && value.front() == '"') type_name = Json::parse(value).get<std::string>();
      } else {
        others.push_back(key);
      }
    }
    if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
  }
  inner += close;
  if (type_member.empty()) {
    out += inner;
    return i + 1;
  }
  out += '{';
  out += type_member;
  const pb::Descriptor* packed = packed_type(pool, type_name);
  // (A ListValue's members are its fields to the library: no form of its own there.)
  if (packed != nullptr && (has_own_json_form(*packed) || is_named(*packed, "google.protobuf.Any")) &&
      !is_named(*packed, "google.protobuf.ListValue")) {
    for (std::string_view name : others) {
      out += ',';
      out += name;
      out += ":null";
    }
  }
  out += '}';
  return i + 1;
}

}  // namespace

bool has_own_json_form(const pb::Descriptor& type) {
  static const std::unordered_set<std::string> names{
      "google.protobuf.Struct",      "google.protobuf.Value",       "google.protobuf.ListValue",
      "google.protobuf.Timestamp",   "google.protobuf.Duration",    "google.protobuf.FieldMask",
      "google.protobuf.DoubleValue", "google.protobuf.FloatValue",  "google.protobuf.Int64Value",
      "google.protobuf.UInt64Value", "google.protobuf.Int32Value",  "google.protobuf.UInt32Value",
      "google.protobuf.BoolValue",   "google.protobuf.StringValue", "google.protobuf.BytesValue"};
  return names.count(type.full_name()) != 0;
}

const pb::Descriptor* packed_type(const pb::DescriptorPool& pool, std::string_view url) {
  if (url.substr(0, type_url_prefix.size()) != type_url_prefix) return nullptr;
  return pool.FindMessageTypeByName(std::string(url.substr(type_url_prefix.size())));
}

bool parse_bounded(std::string_view bytes, pb::Message& message, int levels) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  pb::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(levels);
  return message.MergePartialFromCodedStream(&input) && input.ConsumedEntireMessage();
}

WireShape wire_shape(const pb::Message& prototype, std::string_view bytes, int levels) {
  struct Level {
    const pb::Message* prototype;
    std::string_view bytes;
    int depth;
  };
  pb::MessageFactory* factory = prototype.GetReflection()->GetMessageFactory();
  std::vector<Level> pending{{&prototype, bytes, 0}};
  bool too_deep = false;
  while (!pending.empty()) {
    const Level level = pending.back();
    pending.pop_back();
    const pb::Descriptor& type = *level.prototype->GetDescriptor();
    std::string shallow;  // the level with the messages below it left empty
    Records records(level.bytes);
    Record record;
    while (records.next(record)) {
      const auto* field = type.FindFieldByNumber(record.number);
      if (!is_message_field(field) || record.wire_type != wire_length) {
        shallow += record.whole;
        continue;
      }
      append_record(shallow, record.number, {});
      if (level.depth + 1 > levels) too_deep = true;
      pending.push_back({factory->GetPrototype(field->message_type()), record.payload, level.depth + 1});
    }
    if (records.bad()) return WireShape::malformed;
    std::unique_ptr<pb::Message> one(level.prototype->New());
    if (!parse_bounded(shallow, *one)) return WireShape::malformed;
  }
  return too_deep ? WireShape::too_deep : WireShape::malformed;
}

// ---- reading ----

// Where a piece of text read by the library stands in the whole, and so what the places it names
// become. The library names a place by the fields and list positions that lead to it; it leaves a
// repeated field's name out inside an element of that same field when the element's holder is not
// the top message (its field records are then the same ones), which `element_of` follows.
class DeepJsonReader::Place {
 public:
  Place() = default;
  // A message at `at`: the top one, or one below it (and then, maybe, an element of `element_of`).
  static Place message(std::string at, bool top, const pb::FieldDescriptor* element_of = nullptr) {
    Place place;
    place.at_ = std::move(at);
    place.top_ = top;
    place.element_of_ = element_of;
    return place;
  }
  const std::string& at() const { return at_; }
  bool top() const { return top_; }
  const pb::FieldDescriptor* element_of() const { return element_of_; }

  // How the library names `field` of the message here: left out for a repeated field inside an
  // element of itself.
  std::string name(const pb::FieldDescriptor& field) const {
    return element_of_ == &field && field.is_repeated() && !field.is_map() ? std::string() : field.name();
  }

  // The piece is the list of `field` of the message here, inside enclosing lists written `outer`, of
  // which `begun` elements came before it; or the map `field`, `begun` entries before it.
  Place list(const pb::FieldDescriptor& field, std::string outer, long begun) const {
    Place place = *this;
    place.field_ = &field;
    place.outer_ = std::move(outer);
    place.begun_ = begun;
    return place;
  }

  // The library's text for a fault in the piece, with the place it names made whole.
  std::string text(std::string_view library_text) const {
    Fault fault = fault_of(library_text);
    if (!fault.placed) return fault.rest;
    fault.place = join(at_, within(fault.place));
    return fault_text(fault);
  }

 private:
  // The piece's own place, as the whole would name it from the message here.
  std::string within(std::string_view place) const {
    if (field_ == nullptr) {
      // The piece is read with the message here at its top: a list of the field it is an element of
      // loses its name.
      if (element_of_ != nullptr && starts_with_name(place, element_of_->name())) {
        return name(*element_of_) + std::string(place.substr(element_of_->name().size()));
      }
      return std::string(place);
    }
    if (!starts_with_name(place, field_->name())) return std::string(place);
    std::string_view rest = place.substr(field_->name().size());
    const long index = leading_index(rest);
    if (field_->is_map()) {
      if (index < 0) return std::string(place);
      return field_->name() + "[" + std::to_string(begun_ + index) + "]" + std::string(rest);
    }
    return name(*field_) + outer_ + index_after(begun_ + (index < 0 ? 0 : index + 1)) + std::string(rest);
  }
  static bool starts_with_name(std::string_view place, const std::string& name) {
    return place.substr(0, name.size()) == name &&
           (place.size() == name.size() || place[name.size()] == '[' || place[name.size()] == '.');
  }

  std::string at_;
  bool top_ = true;
  const pb::FieldDescriptor* element_of_ = nullptr;
  const pb::FieldDescriptor* field_ = nullptr;
  std::string outer_;
  long begun_ = 0;
};

// The types of the call's pool, and the Any of the library's own pool when the call's has none (the
// reading packs messages in Anys).
DeepJsonReader::Resolver::Resolver(pb::util::TypeResolver& inner, const pb::DescriptorPool& pool)
    : inner_(inner), pool_(pool) {}
DeepJsonReader::Resolver::~Resolver() = default;

pb::util::Status DeepJsonReader::Resolver::ResolveMessageType(const std::string& url, pb::Type* type) {
  if (url == std::string(type_url_prefix) + "google.protobuf.Any" &&
      pool_.FindMessageTypeByName("google.protobuf.Any") == nullptr) {
    if (!generated_) {
      generated_.reset(
          pb::util::NewTypeResolverForDescriptorPool("type.googleapis.com", pb::DescriptorPool::generated_pool()));
    }
    return generated_->ResolveMessageType(url, type);
  }
  return inner_.ResolveMessageType(url, type);
}

pb::util::Status DeepJsonReader::Resolver::ResolveEnumType(const std::string& url, pb::Enum* type) {
  return inner_.ResolveEnumType(url, type);
}

const pb::Descriptor& DeepJsonReader::any_type() const {
  const pb::Descriptor* any = pool_.FindMessageTypeByName("google.protobuf.Any");
  return any != nullptr ? *any : *pb::Any::descriptor();
}

// Where the library judges a value: between `head` and `tail`, read as `holder`, at `place`.
struct DeepJsonReader::Judge {
  const pb::Descriptor* holder;
  std::string head;
  std::string tail;
  Place place;
};

bool DeepJsonReader::read(std::string_view json, const pb::Descriptor& type, std::string& out) {
  status_ = pb::util::Status();
  stopped_ = false;
  if (!build(json)) {
    status_ = pb::util::InvalidArgumentError("the JSON text could not be read");
    return false;
  }
  const Node& root = nodes_.front();
  const Place top = Place::message({}, true);
  if (!deep(root)) return library(json, type, top, out);
  value(type, root, top, Judge{&type, {}, {}, top}, out);
  return status_.ok();
}

// The tree of the text's values, with where each begins and ends (the text is well formed).
bool DeepJsonReader::build(std::string_view json) {
  text_ = json;
  nodes_.clear();
  std::vector<int> open;  // the containers around the position
  std::vector<int> last;  // the last value of each of them
  std::size_t key_begin = 0, key_end = 0;
  bool expect_key = false;
  auto add = [&](Node node) {
    const int index = static_cast<int>(nodes_.size());
    if (!open.empty()) {
      if (nodes_[static_cast<std::size_t>(open.back())].kind == '{') {
        node.key_begin = key_begin;
        node.key_end = key_end;
      }
      int& previous = last.back();
      if (previous < 0) {
        nodes_[static_cast<std::size_t>(open.back())].first = index;
      } else {
        nodes_[static_cast<std::size_t>(previous)].next = index;
      }
      previous = index;
    }
    nodes_.push_back(node);
    return index;
  };
  std::size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (is_json_space(c) || c == ':') {
      ++i;
    } else if (c == ',') {
      expect_key = !open.empty() && nodes_[static_cast<std::size_t>(open.back())].kind == '{';
      ++i;
    } else if (c == '{' || c == '[') {
      Node node;
      node.kind = c;
      node.height = 1;
      node.begin = i;
      open.push_back(add(node));
      last.push_back(-1);
      expect_key = c == '{';
      ++i;
    } else if (c == '}' || c == ']') {
      if (open.empty()) return false;
      Node& node = nodes_[static_cast<std::size_t>(open.back())];
      node.end = i + 1;
      const int height = node.height;
      open.pop_back();
      last.pop_back();
      if (!open.empty()) {
        Node& parent = nodes_[static_cast<std::size_t>(open.back())];
        parent.height = std::max(parent.height, height + 1);
      }
      expect_key = false;
      ++i;
    } else if (c == '"') {
      const std::size_t end = string_end(json, i);
      if (expect_key) {
        key_begin = i;
        key_end = end;
        expect_key = false;
      } else {
        Node node;
        node.begin = i;
        node.end = end;
        add(node);
      }
      i = end;
    } else {
      std::size_t end = i;
      while (end < json.size() && !is_json_space(json[end]) && json[end] != ',' && json[end] != '}' &&
             json[end] != ']') {
        ++end;
      }
      Node node;
      node.begin = i;
      node.end = end;
      node.null = json.substr(i, end - i) == "null";
      add(node);
      i = end;
    }
  }
  return open.empty() && !nodes_.empty();
}

std::string DeepJsonReader::member_text(const Node& node) const {
  std::string member(key(node));
  member += ':';
  member += text(node);
  return member;
}

std::string DeepJsonReader::unquoted(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  return Json::parse(quoted).get<std::string>();
}

// The text of `node` with what lies more than `levels` levels down left empty.
void DeepJsonReader::cut(const Node& node, int levels, std::string& out) const {
  if (node.height <= levels) {
    out += text(node);
    return;
  }
  out += node.kind;
  if (levels > 1) {
    bool first = true;
    for (int i = node.first; i >= 0; i = nodes_[static_cast<std::size_t>(i)].next) {
      const Node& inner = nodes_[static_cast<std::size_t>(i)];
      if (!first) out += ',';
      first = false;
      if (node.kind == '{') {
        out += key(inner);
        out += ':';
      }
      cut(inner, levels - 1, out);
    }
  }
  out += node.kind == '{' ? '}' : ']';
}

std::string DeepJsonReader::cut(const Node& node) const {
  std::string out;
  cut(node, std::max(limits_.reader_cut, 1), out);
  return out;
}

// The library's reading of the object `{members}` as a message of `type` standing at `place`, the
// bytes of its fields appended; false (and the fault noted) when it refuses it. A message below the
// top is read packed in an Any, as the library reads whatever is not the top message of a reading
// (which decides how it names places inside it).
bool DeepJsonReader::library(std::string_view members, const pb::Descriptor& type, const Place& place,
                             std::string& out) {
  std::string fault;
  if (!library_fault(members, type, place, out, fault)) {
    if (!stopped_) status_ = pb::util::InvalidArgumentError(fault);
    return false;
  }
  return true;
}

bool DeepJsonReader::library_fault(std::string_view json, const pb::Descriptor& type, const Place& place,
                                   std::string& out, std::string& fault) {
  const bool packed = !place.top() && !has_own_json_form(type) && !is_named(type, "google.protobuf.Any") &&
                      json.size() >= 2 && json.front() == '{';
  std::string wrapped;
  if (packed) {
    wrapped = "{\"@type\":\"" + type_url(type) + "\"";
    if (json.size() > 2) wrapped += ',';
    wrapped += json.substr(1);
  }
  if (stopped_) return false;
  const std::string_view text = packed ? std::string_view(wrapped) : json;
  const pb::Descriptor& read_as = packed ? any_type() : type;
  std::string binary;
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  const auto status = guarded([&] {
    return pb::util::JsonToBinaryString(&resolver_, type_url(read_as), pb::StringPiece(text.data(), text.size()),
                                        &binary, options);
  });
  if (!status.ok()) {
    const std::string_view said(status.message().data(), status.message().size());
    if (status.code() != pb::util::StatusCode::kInvalidArgument) {
      // A failed check of its own ends the library's reading there: it ends this one too.
      status_ = status;
      stopped_ = true;
      fault = std::string(said);
      return false;
    }
    fault = place.text(said);
    if (json.find("@type") != std::string_view::npos) {
      // The library names the place of a fault inside an Any from the Any's top, whatever holds it:
      // a fault that goes with the Anys' contents lies inside one, and its place stays as it is.
      std::string without;
      copy_without_anys(pool_, json, 0, without);
      if (packed) {
        std::string rewrapped = "{\"@type\":\"" + type_url(type) + "\"";
        if (without.size() > 2) rewrapped += ',';
        rewrapped += std::string_view(without).substr(1);
        without = std::move(rewrapped);
      }
      std::string ignored;
      const auto again = guarded([&] {
        return pb::util::JsonToBinaryString(&resolver_, type_url(read_as), without, &ignored, options);
      });
      if (again.ok() || again.message() != status.message()) fault = std::string(said);
    }
    return false;
  }
  if (!packed) {
    out += binary;
    return true;
  }
  Records records(binary);
  Record record;
  while (records.next(record)) {
    if (record.number == 2) out += record.payload;
  }
  return true;
}

// The library's reading of `members` after `before` (members it has read already, standing in for
// what decides how it reads them: a oneof set, a map key taken), `before`'s bytes left out; false when
// it refuses `members` (a fault of `before` alone is not theirs).
bool DeepJsonReader::after(const std::string& head, const std::string& before, const std::string& members,
                           const std::string& tail, const pb::Descriptor& type, const Place& place, std::string& out) {
  if (before.empty()) return library(head + members + tail, type, place, out);
  std::string prefix;
  std::string prefix_fault;
  const bool prefix_read = library_fault(head + before + tail, type, place, prefix, prefix_fault);
  std::string all;
  std::string fault;
  if (!library_fault(head + before + "," + members + tail, type, place, all, fault)) {
    if (stopped_) return false;
    if (prefix_read || fault != prefix_fault) {
      status_ = pb::util::InvalidArgumentError(fault);
      return false;
    }
    return true;
  }
  if (all.compare(0, prefix.size(), prefix) == 0) out.append(all, prefix.size());
  return true;
}

// A value the library is to refuse where it stands (in `json`); should it take it after all, the
// value is refused as nested too deeply.
void DeepJsonReader::refuse(std::string_view json, const pb::Descriptor& type, const Place& place) {
  std::string ignored;
  if (library(json, type, place, ignored) && !stopped_) {
    status_ = pb::util::InvalidArgumentError(std::string(nesting_limit_text));
  }
}

// The same where a value stands in its holder (`record`: the holder's bytes, for what the library
// may take after all, when the value went to it whole).
void DeepJsonReader::refuse(const Judge& judge, const Node& node, std::string* record) {
  std::string taken;
  if (!library(judge.head + cut(node) + judge.tail, *judge.holder, judge.place, taken) || stopped_) return;
  if (record != nullptr && node.height <= std::max(limits_.reader_cut, 1)) {
    *record += taken;
    return;
  }
  status_ = pb::util::InvalidArgumentError(std::string(nesting_limit_text));
}

// The binary form of a message of `type` whose text is `node`, an object or an array too deep for the
// library; `place` is where the library puts what lies inside it, and `judge` where it judges the
// value itself (the value stands between its head and tail, read as its holder).
//
// Like the library, the reading goes on after a fault (only what the library passes over is passed
// over) and the last fault is the one told: status_.
void DeepJsonReader::value(const pb::Descriptor& type, const Node& node, const Place& place, const Judge& judge,
                           std::string& out) {
  const bool object = node.kind == '{';
  if (is_named(type, "google.protobuf.Value")) {
    value_of_value(node, place, out);
  } else if (is_named(type, "google.protobuf.Struct") && object) {
    structure(node, place, out);
  } else if (is_named(type, "google.protobuf.ListValue") && !object) {
    values(node, place, out);
  } else if (is_named(type, "google.protobuf.Any") && object) {
    any(node, judge, out);
  } else if (object && !is_named(type, "google.protobuf.Struct")) {
    message(type, node, place, out);
  } else {
    refuse(judge, node);
  }
}

// An object of the fields of `type` (but the member `skip`): runs of members nested shallowly enough
// read by the library in one go, each deep one on its own, in text order. A member of a oneof that an
// earlier run set goes to the library after the members that set it, so that it still refuses the
// second one.
void DeepJsonReader::message(const pb::Descriptor& type, const Node& node, const Place& place, std::string& out,
                             const Node* skip) {
  std::vector<std::pair<const pb::OneofDescriptor*, std::string>> set;  // members of oneofs in earlier runs
  std::vector<std::pair<const pb::OneofDescriptor*, std::string>> running;
  std::vector<const pb::OneofDescriptor*> touched;  // oneofs the run sets
  std::string run;
  auto before = [&] {
    std::string text;
    for (const auto& [oneof, member] : set) {
      if (std::find(touched.begin(), touched.end(), oneof) == touched.end()) continue;
      if (!text.empty()) text += ',';
      text += member;
    }
    return text;
  };
  auto flush = [&] {
    if (run.empty()) return;
    after("{", before(), run, "}", type, place, out);
    run.clear();
    touched.clear();
    set.insert(set.end(), running.begin(), running.end());
    running.clear();
  };
  for (int i = node.first; i >= 0; i = nodes_[static_cast<std::size_t>(i)].next) {
    const Node& inner = nodes_[static_cast<std::size_t>(i)];
    if (&inner == skip) continue;
    const pb::FieldDescriptor* field = field_named(type, unquoted(key(inner)));
    const pb::OneofDescriptor* oneof = field != nullptr ? field->containing_oneof() : nullptr;
    if (!deep(inner)) {
      if (!run.empty()) run += ',';
      run += member_text(inner);
      if (oneof != nullptr) {
        touched.push_back(oneof);
        running.emplace_back(oneof, member_text(inner));
      }
      continue;
    }
    flush();
    if (oneof != nullptr) {
      std::string stand_in(key(inner));
      stand_in += inner.kind == '{' ? ":{}" : ":[]";
      touched.push_back(oneof);
      const std::string earlier = before();
      touched.clear();
      set.emplace_back(oneof, stand_in);
      std::string ignored;
      if (!earlier.empty() && !after("{", earlier, stand_in, "}", type, place, ignored)) {
        continue;  // the library passes over a member it refused
      }
    }
    member(type, field, inner, place, out);
  }
  flush();
}

// A member of `holder` too deep for the library (`node` is its value); `place` is the holder's.
void DeepJsonReader::member(const pb::Descriptor& holder, const pb::FieldDescriptor* field, const Node& node,
                            const Place& place, std::string& out) {
  const Judge judge{&holder, "{" + std::string(key(node)) + ":", "}", place};
  if (field == nullptr || field->is_extension()) return refuse(judge, node, &out);
  if (field->is_map()) {
    if (node.kind != '{') return refuse(judge, node, &out);
    return map(holder, *field, node, place, "{" + std::string(key(node)) + ":{", "}}", out);
  }
  if (field->is_repeated() && node.kind == '[') {
    std::vector<int> begun{0};
    return list(holder, *field, node, node, place, begun, out);
  }
  if (!is_message_field(field)) return refuse(judge, node, &out);
  const pb::Descriptor& type = *field->message_type();
  const pb::FieldDescriptor* element_of = field->is_repeated() && !place.top() && &holder == &type ? field : nullptr;
  std::string part;
  value(type, node, Place::message(join(place.at(), place.name(*field)), false, element_of), judge, part);
  append_record(out, field->number(), part);
}

// The elements of a list of the repeated `field` (arrays in it are lists of the same field, as the
// library reads them, unless its elements take arrays themselves), the member `member` of the holder;
// `begun` counts the elements begun in each list around and in this one (a null begins none, unless
// it is a Value).
void DeepJsonReader::list(const pb::Descriptor& holder, const pb::FieldDescriptor& field, const Node& member,
                          const Node& node, const Place& place, std::vector<int>& begun, std::string& out) {
  std::string outer;
  for (std::size_t i = 0; i + 1 < begun.size(); ++i) outer += index_after(begun[i]);
  const pb::Descriptor* type = is_message_field(&field) ? field.message_type() : nullptr;
  const bool takes_arrays =
      type != nullptr && (is_named(*type, "google.protobuf.ListValue") || is_named(*type, "google.protobuf.Value"));
  const bool null_begins = type != nullptr && is_named(*type, "google.protobuf.Value");
  const std::string head = "{" + std::string(key(member)) + ":[";
  const std::string tail = "]}";
  std::string run;
  int run_begun = 0;
  auto here = [&] { return place.list(field, outer, begun.back()); };
  auto flush = [&] {
    if (run.empty()) return;
    library(head + run + tail, holder, here(), out);
    begun.back() += run_begun;
    run.clear();
    run_begun = 0;
  };
  for (int i = node.first; i >= 0; i = nodes_[static_cast<std::size_t>(i)].next) {
    const Node& element = nodes_[static_cast<std::size_t>(i)];
    if (element.kind == '[' && !takes_arrays) {
      flush();
      begun.push_back(0);
      list(holder, field, member, element, place, begun, out);
      begun.pop_back();
      continue;
    }
    if (!deep(element)) {
      if (!run.empty()) run += ',';
      run += text(element);
      if (!element.null || null_begins) ++run_begun;
      continue;
    }
    flush();
    const Judge judge{&holder, head, tail, here()};
    if (type == nullptr) {
      refuse(judge, element, &out);
      continue;
    }
    const pb::FieldDescriptor* element_of = !place.top() && &holder == type ? &field : nullptr;
    const Place inside = Place::message(
        join(place.at(), place.name(field) + outer + "[" + std::to_string(begun.back()) + "]"), false, element_of);
    std::string part;
    value(*type, element, inside, judge, part);
    append_record(out, field.number(), part);
    ++begun.back();
  }
  flush();
}

// Runs of map entries (or a Struct's members) read by the library, after the entries before them
// whose keys they repeat (the library refuses a key taken); `read` reads a run; the number of
// entries begun (a repeated key begins none) is kept in `begun`.
class DeepJsonReader::Entries {
 public:
  explicit Entries(DeepJsonReader& reader) : reader_(reader) {}

  // Adds a shallow entry to the run.
  void add(const Node& entry) {
    const std::string name = unquoted(reader_.key(entry));
    if (!run_.empty()) run_ += ',';
    run_ += reader_.member_text(entry);
    if (taken_.count(name) != 0) {
      if (std::find(repeated_.begin(), repeated_.end(), name) == repeated_.end()) repeated_.push_back(name);
    } else if (running_.insert(name).second) {
      ++run_begun_;
    }
  }
  // The witnesses of the keys the run repeats, and their count.
  std::pair<std::string, long> before() const {
    std::string text;
    long count = 0;
    for (const std::string& name : repeated_) {
      if (!text.empty()) text += ',';
      text += Json(name).dump() + ":null";
      ++count;
    }
    return {text, count};
  }
  template <typename Read>
  void flush(Read&& read) {
    if (run_.empty()) return;
    read(run_);
    begun_ += run_begun_;
    taken_.insert(running_.begin(), running_.end());
    running_.clear();
    repeated_.clear();
    run_.clear();
    run_begun_ = 0;
  }
  // Takes the key of a deep entry; false when it is taken already.
  bool take(const Node& entry) {
    const bool fresh = taken_.insert(unquoted(reader_.key(entry))).second;
    if (fresh) ++begun_;
    return fresh;
  }
  long begun() const { return begun_; }

 private:
  DeepJsonReader& reader_;
  std::unordered_set<std::string> taken_;
  std::unordered_set<std::string> running_;
  std::vector<std::string> repeated_;
  std::string run_;
  long run_begun_ = 0;
  long begun_ = 0;
};

// The entries of the map `field` (a Struct's members too: the map "fields" of the Struct), whose
// object stands between `head` and `tail` in a message of `holder`: runs of entries nested shallowly
// enough by the library in one go; an entry with a deep value gets its key from the library beside
// an empty value.
void DeepJsonReader::map(const pb::Descriptor& holder, const pb::FieldDescriptor& field, const Node& node,
                         const Place& place, const std::string& head, const std::string& tail, std::string& out) {
  const pb::FieldDescriptor& value_field = *field.message_type()->map_value();
  const pb::Descriptor* value_type = is_message_field(&value_field) ? value_field.message_type() : nullptr;
  Entries entries(*this);
  auto read = [&](const std::string& run) {
    const auto [before, count] = entries.before();
    after(head, before, run, tail, holder, place.list(field, {}, entries.begun() - count), out);
  };
  for (int i = node.first; i >= 0; i = nodes_[static_cast<std::size_t>(i)].next) {
    const Node& entry = nodes_[static_cast<std::size_t>(i)];
    if (!deep(entry)) {
      entries.add(entry);
      continue;
    }
    entries.flush(read);
    const long index = entries.begun();
    const std::string entry_head = head + std::string(key(entry)) + ":";
    const Place here = place.list(field, {}, index);
    if (!entries.take(entry)) {
      // A key taken before: the library refuses it and passes over its value.
      std::string ignored;
      after(head, Json(unquoted(key(entry))).dump() + ":null", std::string(key(entry)) + ":null", tail, holder,
            place.list(field, {}, index - 1), ignored);
      continue;
    }
    const bool takes = value_type != nullptr &&
                       (entry.kind == '{' || is_named(*value_type, "google.protobuf.ListValue") ||
                        is_named(*value_type, "google.protobuf.Value"));
    const Judge judge{&holder, entry_head, tail, here};
    if (!takes) {
      refuse(judge, entry, &out);
      continue;
    }
    // The key as the library reads it (and judges it), beside an empty value of the same kind (the
    // value is read next).
    std::string judged;
    library(entry_head + (entry.kind == '{' ? "{}" : "[]") + tail, holder, here, judged);
    Records outer(judged);
    Record record;
    std::string merged;
    if (outer.next(record) && record.number == field.number()) {
      Records parts(record.payload);
      Record part;
      while (parts.next(part)) {
        if (part.number != value_field.number()) merged += part.whole;
      }
    }
    std::string inner;
    const Place inside =
        Place::message(join(place.at(), field.name() + "[" + std::to_string(index) + "].value"), false);
    value(*value_type, entry, inside, judge, inner);
    append_record(merged, value_field.number(), inner);
    append_record(out, field.number(), merged);
  }
  entries.flush(read);
}

// A Struct's members (the Struct at `place`).
void DeepJsonReader::structure(const Node& node, const Place& place, std::string& out) {
  const pb::Descriptor& type = *pool_.FindMessageTypeByName("google.protobuf.Struct");
  map(type, *type.FindFieldByName("fields"), node, place, "{", "}", out);
}

// A ListValue's elements (the ListValue at `place`): runs read by the library, each deep one as a
// Value of its own.
void DeepJsonReader::values(const Node& node, const Place& place, std::string& out) {
  const pb::Descriptor& type = *pool_.FindMessageTypeByName("google.protobuf.ListValue");
  const pb::FieldDescriptor& values = *type.FindFieldByName("values");
  long begun = 0;
  long run_size = 0;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    library("[" + run + "]", type, place.list(values, {}, begun), out);
    begun += run_size;
    run.clear();
    run_size = 0;
  };
  for (int i = node.first; i >= 0; i = nodes_[static_cast<std::size_t>(i)].next) {
    const Node& inner = nodes_[static_cast<std::size_t>(i)];
    if (!deep(inner)) {
      if (!run.empty()) run += ',';
      run += text(inner);
      ++run_size;
      continue;
    }
    flush();
    std::string part;
    value_of_value(inner, Place::message(join(place.at(), "values[" + std::to_string(begun) + "]"), false), part);
    append_record(out, values.number(), part);
    ++begun;
  }
  flush();
}

// A Value (at `place`) holding a deep object or array.
void DeepJsonReader::value_of_value(const Node& node, const Place& place, std::string& out) {
  std::string part;
  const bool object = node.kind == '{';
  if (object) {
    structure(node, Place::message(join(place.at(), "struct_value"), false), part);
  } else {
    values(node, Place::message(join(place.at(), "list_value"), false), part);
  }
  append_record(out, object ? 5 : 6, part);
}

// An Any: its type URL judged by the library where the Any stands, then the packed message read
// apart (the library names the places inside it from the packed message's top), then packed. What
// the library refuses (no "@type", members beside "value" for a type of its own form) goes to it.
void DeepJsonReader::any(const Node& node, const Judge& judge, std::string& out) {
  const Node* url = nullptr;
  const Node* inner = nullptr;
  int values = 0;
  int others = 0;
  for (int i = node.first; i >= 0; i = nodes_[static_cast<std::size_t>(i)].next) {
    const Node& member = nodes_[static_cast<std::size_t>(i)];
    const std::string name = unquoted(key(member));
    if (name == "@type" && url == nullptr) {
      url = &member;
    } else if (name == "value") {
      ++values;
      inner = &member;
    } else {
      ++others;
    }
  }
  if (node.first < 0) return;  // an empty Any
  if (url == nullptr || url->kind != 0) return refuse(judge, node);
  std::string ignored;
  if (!library(judge.head + "{" + member_text(*url) + "}" + judge.tail, *judge.holder, judge.place, ignored)) {
    return refuse(judge, node);  // what the library makes of the whole (the URL alone can say more)
  }
  const std::string url_text = unquoted(text(*url));
  const pb::Descriptor* packed = packed_type(pool_, url_text);
  if (packed == nullptr) return refuse(judge, node);
  const Place top_of_packed = Place::message({}, false);
  std::string part;
  if (has_own_json_form(*packed) || is_named(*packed, "google.protobuf.Any")) {
    // The library reads no ListValue packed in an Any (it looks for its field "values"), and nothing
    // beside "value" for the others.
    if (values != 1 || others != 0 || is_named(*packed, "google.protobuf.ListValue")) return refuse(judge, node);
    if (!deep(*inner)) {
      library(text(node), any_type(), top_of_packed, out);
      return;
    }
    const Judge inside{judge.holder,
                       judge.head + "{" + member_text(*url) + "," + std::string(key(*inner)) + ":",
                       "}" + judge.tail, top_of_packed};
    value(*packed, *inner, top_of_packed, inside, part);
  } else {
    // The packed message's members, the first "@type" left out (a second one is no field of it).
    message(*packed, node, top_of_packed, part, url);
  }
  append_record(out, 1, url_text);
  if (!part.empty()) append_record(out, 2, part);
}

// ---- writing ----

bool TypeNesting::always_within(const pb::Descriptor& type, int levels) {
  if (levels != levels_) {
    heights_.clear();
    levels_ = levels;
  }
  return height(type, 0, levels) <= levels + 1;
}

// The most message levels a message of `type` can have, counting itself; more than `levels` + 1 when
// its types nest without end (a type met again below itself, or an Any).
int TypeNesting::height(const pb::Descriptor& type, int depth, int levels) {
  const int unbounded = levels + 2;
  if (const auto found = heights_.find(&type); found != heights_.end()) return found->second;
  if (depth > levels || is_named(type, "google.protobuf.Any")) return unbounded;
  heights_.emplace(&type, unbounded);  // until its fields are known: met below itself, it is unbounded
  int result = 1;
  for (int i = 0; i < type.field_count() && result < unbounded; ++i) {
    const auto* field = type.field(i);
    if (is_message_field(field)) result = std::max(result, 1 + height(*field->message_type(), depth + 1, levels));
  }
  result = std::min(result, unbounded);
  heights_[&type] = result;
  return result;
}

namespace {

// What measure() answers for a message nested beyond max_message_nesting.
constexpr int beyond_bound = INT_MAX / 2;

// Whether a Value holds an object or an array (only those have levels of their own).
bool holds_levels(const pb::Descriptor& type, std::string_view bytes) {
  if (!is_named(type, "google.protobuf.Value")) return true;
  Records kinds(bytes);
  Record part;
  int last = 0;
  while (kinds.next(part)) last = part.number;
  return last == 5 || last == 6;
}

// What stands in the library's writing for a deep part of `type`: an empty message, or for a Value an
// empty object or array (its kind kept), so that the library writes its key and keeps its place.
std::string empty_value(const pb::Descriptor& type, std::string_view bytes) {
  std::string kind;
  if (!is_named(type, "google.protobuf.Value")) return kind;
  Records kinds(bytes);
  Record part;
  int last = 0;
  while (kinds.next(part)) last = part.number;
  if (last == 5 || last == 6) append_record(kind, last, {});
  return kind;
}

}  // namespace

// A deep part of a message being written: which member or element of the library's text it takes the
// place of, and its bytes.
struct DeepJsonWriter::Part {
  const pb::FieldDescriptor* field;  // the field (for a Struct, ListValue or Value: of that type)
  long index;                        // its element or entry among the field's, in order
  const pb::Descriptor* type;        // the part's type
  std::string_view bytes;
};

DeepJsonWriter::Outcome DeepJsonWriter::write(const pb::Descriptor& type, std::string_view bytes, std::string& out) {
  deep_.clear();
  error_.clear();
  const int height = measure(type, bytes, 0);
  if (height >= beyond_bound) return Outcome::too_deep;
  if (height <= limits_.writer_part + 1 && !limits_.forced_writer()) return Outcome::fits;
  deep_.insert(bytes.data());
  return convert(type, bytes, out, true) ? Outcome::written : Outcome::failed;
}

// The message levels of the message of `type` in `bytes`, counting itself (a map entry is a level, a
// message packed in an Any one more). Every part with more levels below it than the library's writer
// takes is marked.
int DeepJsonWriter::measure(const pb::Descriptor& type, std::string_view bytes, int nested) {
  if (nested > max_message_nesting) return beyond_bound;
  int height = 1;
  auto below = [&](const pb::Descriptor& inner, std::string_view payload) {
    const int inner_height = measure(inner, payload, nested + 1);
    if (inner_height >= beyond_bound) return false;
    // One level short of the bound: a ListValue part is written inside a Value (see whole()).
    if (inner_height > limits_.writer_part - 1) deep_.insert(payload.data());
    height = std::max(height, 1 + inner_height);
    return true;
  };
  const bool any = is_named(type, "google.protobuf.Any");
  std::string_view url;
  std::string_view packed;
  bool has_packed = false;
  Records records(bytes);
  Record record;
  while (records.next(record)) {
    if (record.wire_type != wire_length) continue;
    if (any) {
      if (record.number == 1) url = record.payload;
      if (record.number == 2) {
        packed = record.payload;
        has_packed = true;
      }
      continue;
    }
    const auto* field = type.FindFieldByNumber(record.number);
    if (is_message_field(field) && !below(*field->message_type(), record.payload)) return beyond_bound;
  }
  if (any && has_packed) {
    if (const auto* inner = packed_type(pool_, url); inner != nullptr && !below(*inner, packed)) return beyond_bound;
  }
  return height;
}

// The library's text of a message of `type`: a part below the top of what is written (not `top`)
// as it writes it there. (At the top it writes a ListValue's empty objects, with default values shown,
// as objects of ListValue's own fields; inside a Value it does not.)
bool DeepJsonWriter::whole(const pb::Descriptor& type, std::string_view bytes, std::string& out, bool top) {
  std::string wrapped;
  const pb::Descriptor* as = &type;
  if (!top && is_named(type, "google.protobuf.ListValue")) {
    append_record(wrapped, 6, bytes);
    bytes = wrapped;
    as = pool_.FindMessageTypeByName("google.protobuf.Value");
  }
  const auto status = guarded([&] {
    pb::io::ArrayInputStream input(bytes.data(), static_cast<int>(bytes.size()));
    pb::io::StringOutputStream output(&out);
    return pb::util::BinaryToJsonStream(&resolver_, type_url(*as), &input, &output, bare_ ? bare_options_ : options_);
  });
  if (status.ok()) return true;
  error_ = std::string(status.message());
  return false;
}

bool DeepJsonWriter::convert(const pb::Descriptor& type, std::string_view bytes, std::string& out, bool top) {
  if (bytes.empty() || !deep(bytes)) return whole(type, bytes, out, top);
  std::vector<Part> parts;
  const std::string shallow = emptied(type, bytes, parts);
  if (parts.empty()) return whole(type, bytes, out, top);
  std::string text;
  if (!whole(type, shallow, text, top)) return false;
  return fill(type, text, parts, out);
}

// The bytes of a message of `type` with each deep part below it left empty (a Value keeping its
// kind), and those parts in the order the library writes them; a packed message's parts are those of
// the message inside the Any.
std::string DeepJsonWriter::emptied(const pb::Descriptor& type, std::string_view bytes, std::vector<Part>& parts) {
  std::string shallow;
  const bool any = is_named(type, "google.protobuf.Any");
  if (any) {
    std::string_view url;
    Records records(bytes);
    Record record;
    while (records.next(record)) {
      if (record.number == 1 && record.wire_type == wire_length) url = record.payload;
    }
    const pb::Descriptor* inner = packed_type(pool_, url);
    Records again(bytes);
    while (again.next(record)) {
      if (record.number == 2 && record.wire_type == wire_length && inner != nullptr && deep(record.payload)) {
        append_record(shallow, 2, emptied(*inner, record.payload, parts));
      } else {
        shallow += record.whole;
      }
    }
    return shallow;
  }
  std::unordered_map<const pb::FieldDescriptor*, long> counts;
  Records records(bytes);
  Record record;
  while (records.next(record)) {
    const auto* field = type.FindFieldByNumber(record.number);
    if (!is_message_field(field) || record.wire_type != wire_length) {
      shallow += record.whole;
      continue;
    }
    // The library writes no entry of a map of messages without a value (as bytes packed in an Any
    // may hold): it counts for nothing.
    if (field->is_map() && is_message_field(field->message_type()->map_value())) {
      bool valued = false;
      Records entry(record.payload);
      Record part;
      while (entry.next(part)) valued |= part.number == field->message_type()->map_value()->number();
      if (!valued) {
        shallow += record.whole;
        continue;
      }
    }
    const long index = counts[field]++;
    if (!deep(record.payload)) {
      shallow += record.whole;
      continue;
    }
    const pb::Descriptor& inner = *field->message_type();
    if (field->is_map() && !is_message_field(inner.map_value())) {
      shallow += record.whole;  // its entries have nothing deep in them
      continue;
    }
    if (field->is_map()) {
      // The entry keeps its key; its value is left empty.
      const pb::FieldDescriptor& value_field = *inner.map_value();
      std::string entry;
      std::string_view value;
      Records entry_records(record.payload);
      Record part;
      while (entry_records.next(part)) {
        if (part.number == value_field.number()) {
          value = part.payload;
        } else {
          entry += part.whole;
        }
      }
      const pb::Descriptor& value_type = *value_field.message_type();
      if (!holds_levels(value_type, value)) {
        shallow += record.whole;
        continue;
      }
      append_record(entry, value_field.number(), empty_value(value_type, value));
      append_record(shallow, field->number(), entry);
      parts.push_back({field, index, &value_type, value});
      continue;
    }
    if (!holds_levels(inner, record.payload)) {
      shallow += record.whole;
      continue;
    }
    append_record(shallow, field->number(), empty_value(inner, record.payload));
    parts.push_back({field, index, &inner, record.payload});
  }
  return shallow;
}

// Writes `text`, the library's text of a message of `type` with its deep parts left empty, with the
// parts' own texts in their places.
bool DeepJsonWriter::fill(const pb::Descriptor& type, std::string_view text, const std::vector<Part>& parts,
                          std::string& out) {
  if (is_named(type, "google.protobuf.Value")) {
    // Its text is its kind's.
    for (const Part& part : parts) {
      if (part.field->number() == 5 || part.field->number() == 6) return convert(*part.type, part.bytes, out);
    }
    out += text;
    return true;
  }
  if (is_named(type, "google.protobuf.Struct") || is_named(type, "google.protobuf.ListValue")) {
    std::vector<const Part*> all;
    for (const Part& part : parts) all.push_back(&part);
    return fill_elements(text, all, out);
  }
  if (is_named(type, "google.protobuf.Any")) {
    // The packed message's members stand beside "@type", or its text under "value".
    std::string_view url;
    for (const Member& member : members(text)) {
      if (member.key == "\"@type\"") url = member.value;
    }
    const pb::Descriptor* packed =
        url.size() >= 2 ? packed_type(pool_, url.substr(1, url.size() - 2)) : nullptr;
    if (packed == nullptr) {
      out += text;
      return true;
    }
    const bool own_form = has_own_json_form(*packed) || is_named(*packed, "google.protobuf.Any");
    return fill_members(text, parts, out, own_form ? packed : nullptr);
  }
  return fill_members(text, parts, out);
}

// The entries of a map's object, or the elements of a list's array (`text`), each deep part (by its
// index among them) written in its place.
bool DeepJsonWriter::fill_elements(std::string_view text, const std::vector<const Part*>& parts, std::string& out) {
  const bool object = !text.empty() && text.front() == '{';
  std::size_t next = 0;
  long index = 0;
  bool first = true;
  auto put = [&](std::string_view key, std::string_view value) {
    if (!first) out += ',';
    first = false;
    if (!key.empty()) {
      out += key;
      out += ':';
    }
    const long here = index++;
    if (next < parts.size() && parts[next]->index == here) {
      const Part& part = *parts[next++];
      return convert(*part.type, part.bytes, out);
    }
    out += value;
    return true;
  };
  out += object ? '{' : '[';
  if (object) {
    for (const Member& member : members(text)) {
      if (!put(member.key, member.value)) return false;
    }
  } else {
    for (std::string_view element : elements(text)) {
      if (!put({}, element)) return false;
    }
  }
  out += object ? '}' : ']';
  return true;
}

// The members of an object of fields (beside "@type" in an Any), each deep part's text in its place;
// or, for an Any holding a type of its own form (`value_type`), the text of its "value" member.
bool DeepJsonWriter::fill_members(std::string_view object, const std::vector<Part>& parts, std::string& out,
                                  const pb::Descriptor* value_type) {
  std::unordered_map<const pb::FieldDescriptor*, long> seen;
  out += '{';
  bool first = true;
  for (const Member& member : members(object)) {
    if (!first) out += ',';
    first = false;
    out += member.key;
    out += ':';
    if (value_type != nullptr) {
      if (member.key != "\"value\"") {
        out += member.value;
        continue;
      }
      // What an Any packed in an Any holds the library writes without default values.
      const bool bare = std::exchange(bare_, bare_ || is_named(*value_type, "google.protobuf.Any"));
      const bool filled = fill(*value_type, member.value, parts, out);
      bare_ = bare;
      if (!filled) return false;
      continue;
    }
    const std::string_view name = member.key.substr(1, member.key.size() - 2);
    const pb::FieldDescriptor* field = nullptr;
    for (const Part& part : parts) {
      const std::string& written = options_.preserve_proto_field_names ? part.field->name() : part.field->json_name();
      if (written == name) {
        field = part.field;
        break;
      }
    }
    if (field == nullptr) {
      out += member.value;
      continue;
    }
    std::vector<const Part*> mine;
    for (const Part& part : parts) {
      if (part.field == field) mine.push_back(&part);
    }
    if (!field->is_repeated()) {
      // The library writes a member for each record of the field (bytes packed in an Any may hold
      // more than one).
      const long occurrence = seen[field]++;
      const Part* part = nullptr;
      for (const Part* candidate : mine) {
        if (candidate->index == occurrence) part = candidate;
      }
      if (part == nullptr) {
        out += member.value;
      } else if (!convert(*part->type, part->bytes, out)) {
        return false;
      }
      continue;
    }
    if (!fill_elements(member.value, mine, out)) return false;
  }
  out += '}';
  return true;
}

}  // namespace ombrelan::grpc_exec
