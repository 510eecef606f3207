#include "grpc_exec/deep_json.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <climits>
#include <cstdint>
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
  std::string_view key;    // the name, without its quotes (as written: a field's JSON name needs no escapes)
  std::string_view value;  // the value's text
  std::string_view whole;  // name, colon and value
};

// The members of a compact JSON object, in order.
std::vector<Member> members(std::string_view object) {
  std::vector<Member> found;
  std::size_t at = 1;
  while (at < object.size() && object[at] == '"') {
    const std::size_t name_end = string_end(object, at);
    const std::size_t start = name_end + 1;  // past the colon
    const std::size_t end = value_end(object, start);
    found.push_back({object.substr(at + 1, name_end - at - 2), object.substr(start, end - start),
                     object.substr(at, end - at)});
    at = end + 1;  // past the comma
  }
  return found;
}

// The value of the member `name` of a compact JSON object; empty when it has none.
std::string_view member_value(std::string_view object, std::string_view name) {
  for (const Member& member : members(object)) {
    if (member.key == name) return member.value;
  }
  return {};
}

// The field a JSON key names, as the library's reader matches it: its name or its JSON name.
const pb::FieldDescriptor* field_named(const pb::Descriptor& type, const std::string& key) {
  if (const auto* field = type.FindFieldByName(key)) return field;
  for (int i = 0; i < type.field_count(); ++i) {
    if (type.field(i)->json_name() == key) return type.field(i);
  }
  return nullptr;
}

// Appends `"key":` to an object's text, with a comma when a member came before.
void append_name(std::string& object, std::string_view key) {
  if (object.size() > 1) object += ',';
  common::append_json(object, Json(std::string(key)));
  object += ':';
}

// What stands in the library's reading for a field whose value is read apart: an empty value of its
// type, so that the library still sees the field set (and refuses a second member of its oneof).
std::string_view placeholder(const pb::Descriptor& type) {
  return is_named(type, "google.protobuf.ListValue") ? "[]" : "{}";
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

bool parse_bounded(std::string_view bytes, pb::Message& message) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  pb::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(max_message_nesting);
  return message.MergePartialFromCodedStream(&input) && input.ConsumedEntireMessage();
}

bool nested_beyond_bound(const pb::Descriptor& type, std::string_view bytes) {
  // Walked with a stack of its own: the bytes may nest far deeper than a thread's stack could follow.
  struct Level {
    const pb::Descriptor* type;
    Records records;
  };
  std::vector<Level> levels{{&type, Records(bytes)}};
  Record record;
  while (!levels.empty()) {
    if (!levels.back().records.next(record)) {
      if (levels.back().records.bad()) return false;
      levels.pop_back();
      continue;
    }
    const auto* field = levels.back().type->FindFieldByNumber(record.number);
    if (!is_message_field(field) || record.wire_type != wire_length) continue;
    if (levels.size() > static_cast<std::size_t>(max_message_nesting)) return true;
    levels.push_back({field->message_type(), Records(record.payload)});
  }
  return false;
}

// ---- reading ----

bool DeepJsonReader::read(const Json& value, const pb::Descriptor& type, std::string& out) {
  deep_.clear();
  status_ = pb::util::Status();
  measure(value);
  return convert(value, type, out);
}

// The nesting of a JSON value (0 for a scalar). A value the library's reader cannot take whole inside
// an object or an array of the levels read here (two levels more, at most) is marked.
int DeepJsonReader::measure(const Json& value) {
  if (!value.is_structured()) return 0;
  int height = 0;
  for (const auto& element : value) height = std::max(height, measure(element));
  ++height;
  if (height > library_reader_depth - 2) deep_.insert(&value);
  return height;
}

bool DeepJsonReader::library(std::string_view json, const pb::Descriptor& type, std::string& out) {
  std::string binary;
  status_ = pb::util::JsonToBinaryString(&resolver_, type_url(type), pb::StringPiece(json.data(), json.size()), &binary,
                                         options_);
  if (!status_.ok()) return false;
  out += binary;
  return true;
}

bool DeepJsonReader::whole(const Json& value, const pb::Descriptor& type, std::string& out) {
  std::string json;
  common::append_json(json, value);
  return library(json, type, out);
}

bool DeepJsonReader::convert(const Json& value, const pb::Descriptor& type, std::string& out) {
  if (!deep(value)) return whole(value, type, out);
  if (is_named(type, "google.protobuf.Struct") && value.is_object()) return structure(value, type, out);
  if (is_named(type, "google.protobuf.ListValue") && value.is_array()) return list(value, type, out);
  if (is_named(type, "google.protobuf.Value")) {
    const auto* kind = type.FindFieldByName(value.is_object() ? "struct_value" : "list_value");
    std::string part;
    if (!convert(value, *kind->message_type(), part)) return false;
    append_record(out, kind->number(), part);
    return true;
  }
  if (is_named(type, "google.protobuf.Any") && value.is_object()) return any(value, type, out);
  if (value.is_object() && !has_own_json_form(type)) return fields(value, type, {}, out);
  return whole(value, type, out);  // not a form the type takes: the library says so
}

// A Struct: the members nested shallowly enough in one reading, each deep one as an entry of its own.
bool DeepJsonReader::structure(const Json& value, const pb::Descriptor& type, std::string& out) {
  const pb::FieldDescriptor& entries = *type.FindFieldByName("fields");
  const pb::Descriptor& value_type = *entries.message_type()->map_value()->message_type();
  std::string shallow = "{";
  std::string later;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!deep(it.value())) {
      append_name(shallow, it.key());
      common::append_json(shallow, it.value());
      continue;
    }
    std::string entry;
    std::string part;
    append_record(entry, 1, it.key());
    if (!convert(it.value(), value_type, part)) return false;
    append_record(entry, 2, part);
    append_record(later, entries.number(), entry);
  }
  shallow += '}';
  if (!library(shallow, type, out)) return false;
  out += later;
  return true;
}

// A ListValue's elements.
bool DeepJsonReader::list(const Json& value, const pb::Descriptor& type, std::string& out) {
  return elements(value, type, *type.FindFieldByName("values"), "[", "]", out);
}

// The elements of a list, in order: each run of elements nested shallowly enough in one reading by
// the library (`head`, the run and `tail` make a message of `holder` holding just them in `field`),
// each deep one apart.
bool DeepJsonReader::elements(const Json& array, const pb::Descriptor& holder, const pb::FieldDescriptor& field,
                              std::string_view head, std::string_view tail, std::string& out) {
  std::string run;
  auto flush = [&] {
    if (run.empty()) return true;
    std::string text(head);
    text += run;
    text += tail;
    run.clear();
    return library(text, holder, out);
  };
  for (const auto& element : array) {
    if (!deep(element)) {
      if (!run.empty()) run += ',';
      common::append_json(run, element);
      continue;
    }
    std::string part;
    if (!flush() || !convert(element, *field.message_type(), part)) return false;
    append_record(out, field.number(), part);
  }
  return flush();
}

// An Any: the packed message read on its own, then packed.
bool DeepJsonReader::any(const Json& value, const pb::Descriptor& type, std::string& out) {
  const auto url = value.find("@type");
  const pb::Descriptor* packed =
      url != value.end() && url->is_string() ? packed_type(*type.file()->pool(), url->get_ref<const std::string&>())
                                             : nullptr;
  if (packed == nullptr) return whole(value, type, out);
  std::string part;
  if (has_own_json_form(*packed) || is_named(*packed, "google.protobuf.Any")) {
    const auto inner = value.find("value");
    if (inner == value.end() || value.size() != 2) return whole(value, type, out);
    if (!convert(*inner, *packed, part)) return false;
  } else if (!fields(value, *packed, "@type", part)) {
    return false;
  }
  append_record(out, type.FindFieldByName("type_url")->number(), url->get_ref<const std::string&>());
  append_record(out, type.FindFieldByName("value")->number(), part);
  return true;
}

// A message of fields: the members nested shallowly enough in one reading, where a deep message field
// stands as an empty value; each deep value is read on its own and merged in after it (a map or a list
// holding a deep value is read entry by entry, in order).
bool DeepJsonReader::fields(const Json& value, const pb::Descriptor& type, std::string_view skip, std::string& out) {
  std::string shallow = "{";
  std::string later;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& member = it.value();
    if (!skip.empty() && key == skip) continue;
    const pb::FieldDescriptor* field = deep(member) ? field_named(type, key) : nullptr;
    const bool apart = is_message_field(field) && (field->is_map()        ? member.is_object()
                                                   : field->is_repeated() ? member.is_array()
                                                                          : true);
    if (!apart) {
      append_name(shallow, key);
      common::append_json(shallow, member);
      continue;
    }
    const pb::Descriptor& element = *field->message_type();
    if (field->is_map()) {
      const pb::Descriptor& entry_value = *element.map_value()->message_type();
      std::string entries = "{";
      for (auto entry = member.begin(); entry != member.end(); ++entry) {
        if (!deep(entry.value())) {
          append_name(entries, entry.key());
          common::append_json(entries, entry.value());
          continue;
        }
        // The library reads the key, beside an empty value; the value is merged into that entry.
        std::string wrapper = "{";
        append_name(wrapper, key);
        std::string one = "{";
        append_name(one, entry.key());
        one += placeholder(entry_value);
        wrapper += one + "}}";
        std::string binary;
        std::string part;
        if (!library(wrapper, type, binary)) return false;
        Records records(binary);
        Record record;
        if (!records.next(record) || record.wire_type != wire_length) {
          status_ = pb::util::InvalidArgumentError(key + ": the map entry could not be read");
          return false;
        }
        std::string merged(record.payload);
        if (!convert(entry.value(), entry_value, part)) return false;
        append_record(merged, element.map_value()->number(), part);
        append_record(later, field->number(), merged);
      }
      if (entries.size() > 1) {
        std::string wrapper = "{";
        append_name(wrapper, key);
        wrapper += entries + "}}";
        if (!library(wrapper, type, later)) return false;
      }
    } else if (field->is_repeated()) {
      std::string head = "{";
      append_name(head, key);
      head += '[';
      if (!elements(member, type, *field, head, "]}", later)) return false;
    } else {
      append_name(shallow, key);
      shallow += placeholder(element);
      std::string part;
      if (!convert(member, element, part)) return false;
      append_record(later, field->number(), part);
    }
  }
  shallow += '}';
  if (!library(shallow, type, out)) return false;
  out += later;
  return true;
}

// ---- writing ----

bool TypeNesting::always_fits(const pb::Descriptor& type) { return height(type, 0) <= library_writer_nesting + 1; }

// The most message levels a message of `type` can have, counting itself; more than the library writes
// whole when its types nest without end (a type met again below itself, or an Any).
int TypeNesting::height(const pb::Descriptor& type, int depth) {
  constexpr int unbounded = library_writer_nesting + 2;
  if (const auto found = heights_.find(&type); found != heights_.end()) return found->second;
  if (depth > library_writer_nesting || is_named(type, "google.protobuf.Any")) return unbounded;
  heights_.emplace(&type, unbounded);  // until its fields are known: met below itself, it is unbounded
  int result = 1;
  for (int i = 0; i < type.field_count() && result < unbounded; ++i) {
    const auto* field = type.field(i);
    if (is_message_field(field)) result = std::max(result, 1 + height(*field->message_type(), depth + 1));
  }
  result = std::min(result, unbounded);
  heights_[&type] = result;
  return result;
}

namespace {

// What measure() answers for a message nested beyond max_message_nesting.
constexpr int beyond_bound = INT_MAX / 2;

}  // namespace

DeepJsonWriter::Outcome DeepJsonWriter::write(const pb::Descriptor& type, std::string_view bytes, std::string& out) {
  deep_.clear();
  error_.clear();
  const int height = measure(type, bytes, 0);
  if (height >= beyond_bound) return Outcome::too_deep;
  if (height <= library_writer_nesting + 1) return Outcome::fits;
  deep_.insert(bytes.data());
  return convert(type, bytes, out) ? Outcome::written : Outcome::failed;
}

// The message levels of the message of `type` in `bytes`, counting itself (a map entry is a level, a
// message packed in an Any one more). Every part the library's writer could not take whole inside the
// levels written here (one holding message and a map entry at most) is marked.
int DeepJsonWriter::measure(const pb::Descriptor& type, std::string_view bytes, int nested) {
  if (nested > max_message_nesting) return beyond_bound;
  int height = 1;
  auto below = [&](const pb::Descriptor& inner, std::string_view payload) {
    const int inner_height = measure(inner, payload, nested + 1);
    if (inner_height >= beyond_bound) return false;
    if (inner_height > library_writer_nesting) deep_.insert(payload.data());
    height = std::max(height, 1 + inner_height);
    return true;
  };
  const bool any = is_named(type, "google.protobuf.Any");
  std::string_view url;
  std::string_view packed;
  Records records(bytes);
  Record record;
  while (records.next(record)) {
    if (record.wire_type != wire_length) continue;
    if (any) {
      if (record.number == 1) url = record.payload;
      if (record.number == 2) packed = record.payload;
      continue;
    }
    const auto* field = type.FindFieldByNumber(record.number);
    if (is_message_field(field) && !below(*field->message_type(), record.payload)) return beyond_bound;
  }
  if (any && !packed.empty()) {
    if (const auto* inner = packed_type(pool_, url); inner != nullptr && !below(*inner, packed)) return beyond_bound;
  }
  return height;
}

bool DeepJsonWriter::whole(const pb::Descriptor& type, std::string_view bytes, std::string& out) {
  pb::io::ArrayInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  pb::io::StringOutputStream output(&out);
  const auto status = pb::util::BinaryToJsonStream(&resolver_, type_url(type), &input, &output, options_);
  if (status.ok()) return true;
  error_ = std::string(status.message());
  return false;
}

bool DeepJsonWriter::convert(const pb::Descriptor& type, std::string_view bytes, std::string& out) {
  if (!deep(bytes)) return whole(type, bytes, out);
  if (is_named(type, "google.protobuf.Struct")) return structure(type, bytes, out);
  if (is_named(type, "google.protobuf.ListValue")) return list(type, bytes, out);
  if (is_named(type, "google.protobuf.Value")) return value(type, bytes, out);
  if (is_named(type, "google.protobuf.Any")) return any(type, bytes, out);
  if (has_own_json_form(type)) return whole(type, bytes, out);
  return fields(type, bytes, out);
}

bool DeepJsonWriter::structure(const pb::Descriptor& type, std::string_view bytes, std::string& out) {
  return elements(type, *type.FindFieldByName("fields"), bytes, out);
}

bool DeepJsonWriter::list(const pb::Descriptor& type, std::string_view bytes, std::string& out) {
  return elements(type, *type.FindFieldByName("values"), bytes, out);
}

// A Value holding a deep Struct or ListValue: that one.
bool DeepJsonWriter::value(const pb::Descriptor& type, std::string_view bytes, std::string& out) {
  const pb::FieldDescriptor* kind = nullptr;
  std::string_view payload;
  Records records(bytes);
  Record record;
  while (records.next(record)) {
    kind = type.FindFieldByNumber(record.number);  // the last member of the oneof counts
    payload = record.payload;
  }
  if (!is_message_field(kind)) return whole(type, bytes, out);
  return convert(*kind->message_type(), payload, out);
}

// An Any holding a deep message: "@type" as the library writes it, then the packed message's members
// (or its JSON under "value", for a type with a form of its own).
bool DeepJsonWriter::any(const pb::Descriptor& type, std::string_view bytes, std::string& out) {
  std::string_view url_record;
  std::string_view url;
  std::string_view packed;
  Records records(bytes);
  Record record;
  while (records.next(record)) {
    if (record.number == 1) {
      url_record = record.whole;
      url = record.payload;
    } else if (record.number == 2) {
      packed = record.payload;
    }
  }
  const pb::Descriptor* inner = packed_type(pool_, url);
  std::string head;
  if (inner == nullptr || !whole(type, url_record, head)) return whole(type, bytes, out);
  const std::string_view at_type = member_value(head, "@type");
  out += "{\"@type\":";
  out += at_type;
  if (has_own_json_form(*inner) || is_named(*inner, "google.protobuf.Any")) {
    out += ",\"value\":";
    if (!convert(*inner, packed, out)) return false;
  } else {
    std::string object;
    if (!convert(*inner, packed, object)) return false;
    if (object.size() > 2) {
      out += ',';
      out.append(object, 1, object.size() - 2);
    }
  }
  out += '}';
  return true;
}

// A message of fields: the library writes it without its deep fields, and each deep field is written
// here and put in among the other members by its number (in place of the empty default the library
// writes for it when default values are shown).
bool DeepJsonWriter::fields(const pb::Descriptor& type, std::string_view bytes, std::string& out) {
  std::vector<const pb::FieldDescriptor*> apart;
  std::string shallow;
  {
    Records records(bytes);
    Record record;
    while (records.next(record)) {
      const auto* field = type.FindFieldByNumber(record.number);
      if (is_message_field(field) && record.wire_type == wire_length && deep(record.payload) &&
          std::find(apart.begin(), apart.end(), field) == apart.end()) {
        apart.push_back(field);
      }
    }
  }
  Records records(bytes);
  Record record;
  while (records.next(record)) {
    const auto* field = type.FindFieldByNumber(record.number);
    if (field == nullptr || std::find(apart.begin(), apart.end(), field) == apart.end()) shallow += record.whole;
  }
  std::sort(apart.begin(), apart.end(), [](const auto* a, const auto* b) { return a->number() < b->number(); });

  std::string text;
  if (!whole(type, shallow, text)) return false;
  bool first = true;
  auto separate = [&] {
    if (!first) out += ',';
    first = false;
  };
  auto write_apart = [&](const pb::FieldDescriptor& field) {
    separate();
    out += '"';
    out += field.json_name();
    out += "\":";
    if (field.is_repeated()) return elements(type, field, bytes, out);
    std::string_view payload;
    Records all(bytes);
    Record one;
    while (all.next(one)) {
      if (one.number == field.number()) payload = one.payload;
    }
    return convert(*field.message_type(), payload, out);
  };
  out += '{';
  std::size_t next = 0;
  for (const Member& member : members(text)) {
    const pb::FieldDescriptor* field = nullptr;
    for (int i = 0; i < type.field_count() && field == nullptr; ++i) {
      if (type.field(i)->json_name() == member.key) field = type.field(i);
    }
    if (field != nullptr && std::find(apart.begin(), apart.end(), field) != apart.end()) continue;
    const int number = field != nullptr ? field->number() : INT_MAX;
    while (next < apart.size() && apart[next]->number() < number) {
      if (!write_apart(*apart[next++])) return false;
    }
    separate();
    out += member.whole;
  }
  while (next < apart.size()) {
    if (!write_apart(*apart[next++])) return false;
  }
  out += '}';
  return true;
}

// The elements of the list or map `field` of a message of `holder` (a Struct's fields, a ListValue's
// values, or a repeated field of a message): each run of elements the library takes whole is written
// by it in one go, as a message holding just them; each deep one is written here.
bool DeepJsonWriter::elements(const pb::Descriptor& holder, const pb::FieldDescriptor& field, std::string_view bytes,
                              std::string& out) {
  const bool map = field.is_map();
  const bool own_form = has_own_json_form(holder);
  out += map ? '{' : '[';
  bool first = true;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return true;
    std::string text;
    if (!whole(holder, run, text)) return false;
    run.clear();
    const std::string_view inner = own_form ? std::string_view(text) : member_value(text, field.json_name());
    if (inner.size() > 2) {
      if (!first) out += ',';
      first = false;
      out += inner.substr(1, inner.size() - 2);
    }
    return true;
  };
  Records records(bytes);
  Record record;
  while (records.next(record)) {
    if (record.number != field.number()) continue;
    if (record.wire_type != wire_length || !deep(record.payload)) {
      run += record.whole;
      continue;
    }
    if (!flush()) return false;
    if (!first) out += ',';
    first = false;
    if (!map) {
      if (!convert(*field.message_type(), record.payload, out)) return false;
      continue;
    }
    std::string_view key;
    std::string_view value;
    Records entry(record.payload);
    Record part;
    while (entry.next(part)) {
      if (part.number == 1) key = part.whole;
      if (part.number == 2) value = part.payload;
    }
    if (!entry_key(holder, field, key, out)) return false;
    out += ':';
    if (!convert(*field.message_type()->map_value()->message_type(), value, out)) return false;
  }
  if (!flush()) return false;
  out += map ? '}' : ']';
  return true;
}

// The key of a map entry as the library writes it: it writes a message of `holder` holding just that
// entry, with a null or empty value, and the key is taken from there.
bool DeepJsonWriter::entry_key(const pb::Descriptor& holder, const pb::FieldDescriptor& field,
                               std::string_view key_record, std::string& out) {
  const bool values = is_named(*field.message_type()->map_value()->message_type(), "google.protobuf.Value");
  std::string entry(key_record);
  entry += values ? std::string_view("\x12\x02\x08\x00", 4) : std::string_view("\x12\x00", 2);
  std::string scratch;
  append_record(scratch, field.number(), entry);
  std::string text;
  if (!whole(holder, scratch, text)) return false;
  const std::string_view object = has_own_json_form(holder) ? std::string_view(text) : member_value(text, field.json_name());
  if (object.size() < 2 || object[1] != '"') {
    error_ = "the key of a map entry of " + field.full_name() + " could not be written";
    return false;
  }
  out += object.substr(1, string_end(object, 1) - 1);
  return true;
}

}  // namespace ombrelan::grpc_exec
