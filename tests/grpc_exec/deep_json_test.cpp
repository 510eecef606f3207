// The joined reading and writing of deep messages held against the protobuf library's own: random
// messages of every field kind, shallow enough for the library to take whole, go both through it and,
// with the thresholds lowered, through the joined paths; the bytes, the texts and the error texts
// (with their places) must be the same. OMBRELAN_DEEP_JSON_CASES sets how many (a fixed seed runs
// in the suite; OMBRELAN_DEEP_JSON_SEED another).

#include <gtest/gtest.h>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/type_resolver_util.h>

#include "grpc_exec/codec.h"
#include "grpc_exec/compile.h"
#include "grpc_exec/deep_json.h"

#include <cstdlib>
#include <random>
#include <sstream>

namespace ombrelan::grpc_exec {
namespace {

namespace pb = google::protobuf;

constexpr std::string_view mix_proto = R"(syntax = "proto3";
package demo.mix;
import "google/protobuf/any.proto";
import "google/protobuf/duration.proto";
import "google/protobuf/empty.proto";
import "google/protobuf/field_mask.proto";
import "google/protobuf/struct.proto";
import "google/protobuf/timestamp.proto";
import "google/protobuf/wrappers.proto";
enum Color { COLOR_UNSPECIFIED = 0; RED = 1; GREEN = 2; }
message Leaf { string tag = 1; Color shade = 2; repeated Leaf more = 3; map<string, Leaf> by = 4; }
message Node {
  string name = 1; int32 i32 = 2; int64 i64 = 3; uint32 u32 = 4; uint64 u64 = 5; sint32 s32 = 6;
  sint64 s64 = 7; fixed32 f32 = 8; fixed64 f64 = 9; sfixed32 sf32 = 10; sfixed64 sf64 = 11;
  float fl = 12; double db = 13; bool flag = 14; bytes data = 15; Color color = 16;
  Node child = 17; repeated Node kids = 18; repeated int32 nums = 19; repeated string words = 20;
  repeated Color colors = 21; repeated double reals = 22; repeated bytes blobs = 23;
  map<string, Node> named = 24; map<int32, Node> by_i32 = 25; map<int64, string> by_i64 = 26;
  map<uint32, int32> by_u32 = 27; map<uint64, Color> by_u64 = 28; map<sint32, bytes> by_s32 = 29;
  map<sint64, double> by_s64 = 30; map<fixed32, bool> by_f32 = 31; map<fixed64, float> by_f64 = 32;
  map<sfixed32, uint64> by_sf32 = 33; map<sfixed64, int64> by_sf64 = 34; map<bool, Color> by_bool = 35;
  map<string, google.protobuf.Value> values = 36; map<string, google.protobuf.Any> anys = 37;
  map<string, google.protobuf.Struct> structs = 38; map<string, Leaf> leaves = 39;
  map<string, google.protobuf.ListValue> lists = 40;
  oneof pick { Node left = 41; string right = 42; int32 number = 43; google.protobuf.Value either = 44; }
  google.protobuf.Any any = 45; google.protobuf.Struct object = 46; google.protobuf.Value value = 47;
  google.protobuf.ListValue list = 48; google.protobuf.Timestamp at = 49; google.protobuf.Duration took = 50;
  google.protobuf.FieldMask mask = 51; google.protobuf.Int32Value w_i32 = 52; google.protobuf.StringValue w_str = 53;
  google.protobuf.BoolValue w_bool = 54; google.protobuf.BytesValue w_bytes = 55; google.protobuf.DoubleValue w_db = 56;
  google.protobuf.Int64Value w_i64 = 57; google.protobuf.UInt64Value w_u64 = 58; google.protobuf.UInt32Value w_u32 = 59;
  google.protobuf.FloatValue w_fl = 60; google.protobuf.Empty nothing = 61;
  repeated google.protobuf.Any any_list = 62; repeated google.protobuf.Value value_list = 63;
  repeated google.protobuf.Struct struct_list = 64; repeated google.protobuf.ListValue list_list = 65;
  optional int32 maybe = 66; Leaf leaf = 67; repeated Leaf leaf_list = 68;
  oneof other { Leaf this_leaf = 69; google.protobuf.Struct that_struct = 70; }
}
service Mix { rpc Echo(Node) returns (Node); }
)";

// Random JSON text of messages of the schema's types, mostly well typed, with faults of every kind
// now and then: wrong types, values out of range, unknown names, arrays where a scalar goes, keys
// repeated or unknown, oneofs set twice.
class Generator {
 public:
  Generator(const pb::DescriptorPool& pool, std::uint64_t seed) : pool_(pool), random_(seed) {}

  // A message's text with at most `faults` faults put in it (there may be fewer: a fault put in may
  // turn out well formed).
  std::string message(const pb::Descriptor& type, int depth, int faults) {
    faults_ = faults;
    std::string out;
    message(type, depth, out);
    return out;
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  // Whether to put a fault here.
  bool fault(double p) {
    if (faults_ <= 0 || !chance(p)) return false;
    --faults_;
    return true;
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  template <typename T>
  const T& one_of(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))];
  }

  std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

  std::string text_value() {
    static const std::vector<std::string> texts{"",   "a",     "x y",         "\u00e9\u4e2d", "line\nbreak",
                                                "\"q\"", "back\\", "\\u0041 not", "tab\t",        "</>&'"};
    return quoted(one_of(texts));
  }
  std::string number(bool whole, bool wide) {
    static const std::vector<std::string> wholes{"0", "1", "7", "\"12\"", "1e2", "1.0", "-0", "2147483647"};
    static const std::vector<std::string> risky{"-1", "-2147483648", "4294967295", "\"-3\"", "18446744073709551615",
                                                "\"-9223372036854775808\"", "1e300", "99999999999999999999"};
    static const std::vector<std::string> widths{"9223372036854775807", "\"9223372036854775807\"", "1e18"};
    static const std::vector<std::string> reals{"0.5",          "-2.25",         "1e-7",  "3.4028235e38",
                                                "\"NaN\"",      "\"Infinity\"",  "-0.0",  "\"-Infinity\"",
                                                "\"1.5\""};
    if (fault(0.05)) return one_of(risky);
    if (!whole) return one_of(reals);
    return wide && chance(0.4) ? one_of(widths) : one_of(wholes);
  }
  std::string scalar(const pb::FieldDescriptor& field) {
    using F = pb::FieldDescriptor;
    if (chance(0.03)) return "null";
    if (fault(0.04)) return bad_scalar(field);
    switch (field.cpp_type()) {
      case F::CPPTYPE_INT32:
      case F::CPPTYPE_UINT32: return number(true, false);
      case F::CPPTYPE_INT64:
      case F::CPPTYPE_UINT64: return number(true, true);
      case F::CPPTYPE_FLOAT:
      case F::CPPTYPE_DOUBLE: return chance(0.3) ? number(true, false) : number(false, false);
      case F::CPPTYPE_BOOL: return chance(0.5) ? "true" : "false";
      case F::CPPTYPE_ENUM: {
        static const std::vector<std::string> names{"\"RED\"", "\"GREEN\"", "\"COLOR_UNSPECIFIED\"", "1", "2", "0", "7"};
        return one_of(names);
      }
      case F::CPPTYPE_STRING:
        if (field.type() == F::TYPE_BYTES) {
          static const std::vector<std::string> blobs{"\"\"", "\"AQI=\"", "\"+/8=\"", "\"aGVsbG8=\""};
          static const std::vector<std::string> odd{"\"AQI\"", "\"_-8=\"", "\"!\""};
          return fault(0.05) ? one_of(odd) : one_of(blobs);
        }
        return text_value();
      default: return "null";
    }
  }
  std::string bad_scalar(const pb::FieldDescriptor& field) {
    static const std::vector<std::string> bad{"\"nope\"", "1.5",  "-1",  "99999999999999999999", "true", "\"\"",
                                              "{}",       "[1]",  "[[]]", "{\"a\":1}",           "[[1],2]", "\"!!\""};
    (void)field;
    return one_of(bad);
  }
  std::string map_key(const pb::FieldDescriptor& key) {
    using F = pb::FieldDescriptor;
    if (fault(0.04)) return quoted(chance(0.5) ? "x" : "1.5");
    switch (key.cpp_type()) {
      case F::CPPTYPE_BOOL: return quoted(chance(0.5) ? "true" : "false");
      case F::CPPTYPE_STRING: return text_value();
      case F::CPPTYPE_INT32:
      case F::CPPTYPE_INT64: return quoted(std::to_string(pick(2001) - 1000));
      default: return quoted(std::to_string(pick(100000)));
    }
  }

  // Any JSON value, for a Struct, a Value or a ListValue.
  void json(int depth, std::string& out) {
    const int kind = depth <= 0 ? pick(4) : pick(7);
    switch (kind) {
      case 0: out += "null"; return;
      case 1: out += chance(0.5) ? "true" : "false"; return;
      case 2: out += chance(0.8) ? std::to_string(pick(1000) - 500) : "0.25"; return;
      case 3: out += text_value(); return;
      case 4:
      case 5: {
        out += '{';
        const int count = pick(4);
        std::vector<char> keys{'a', 'b', 'c', 'd'};
        std::shuffle(keys.begin(), keys.end(), random_);
        for (int i = 0; i < count; ++i) {
          if (i > 0) out += ',';
          const char name = fault(0.05) && i > 0 ? keys[0] : keys[static_cast<std::size_t>(i)];  // a key repeated
          out += quoted(std::string(1, name));
          out += ':';
          json(depth - 1, out);
        }
        out += '}';
        return;
      }
      default: {
        out += '[';
        const int count = pick(4);
        for (int i = 0; i < count; ++i) {
          if (i > 0) out += ',';
          json(depth - 1, out);
        }
        out += ']';
      }
    }
  }

  void any(int depth, std::string& out) {
    static const std::vector<std::string> types{"demo.mix.Node",         "demo.mix.Leaf",          "google.protobuf.Struct",
                                                "google.protobuf.Value", "google.protobuf.Any",    "google.protobuf.Timestamp",
                                                "google.protobuf.Int32Value", "google.protobuf.ListValue",
                                                "google.protobuf.Empty", "demo.mix.Nope"};
    std::string name = one_of(types);
    // The library reads no ListValue packed in an Any, nor a type it does not know.
    while ((name == "demo.mix.Nope" || name == "google.protobuf.ListValue") && !fault(1)) name = one_of(types);
    const pb::Descriptor* packed = pool_.FindMessageTypeByName(name);
    std::string type_member = "\"@type\":" + quoted((fault(0.03) ? "example.com/" : "type.googleapis.com/") + name);
    if (fault(0.03)) type_member = "\"@type\":" + std::string(chance(0.5) ? "5" : "[\"x\"]");
    std::vector<std::string> members;
    if (!fault(0.05)) members.push_back(type_member);
    if (packed == nullptr || name == "google.protobuf.Empty") {
      if (fault(0.3)) members.push_back("\"tag\":\"t\"");
    } else if (has_own_json_form(*packed) || name == "google.protobuf.Any") {
      std::string inner;
      if (name == "google.protobuf.Any") {
        any(depth - 1, inner);
      } else if (name == "google.protobuf.Timestamp") {
        inner = fault(0.2) ? "\"yesterday\"" : "\"2024-02-29T12:00:00.5Z\"";
      } else if (name == "google.protobuf.Int32Value") {
        inner = fault(0.2) ? "\"x\"" : "5";
      } else if (name == "google.protobuf.ListValue") {
        inner = "[";
        json(depth - 1, inner);
        inner += "]";
      } else {
        json(depth - 1, inner);
        if (name == "google.protobuf.Struct" && (inner.empty() || inner.front() != '{')) inner = "{\"s\":" + inner + "}";
      }
      members.push_back("\"value\":" + inner);
      if (fault(0.03)) members.push_back("\"extra\":1");
    } else {
      std::string object;
      message(*packed, depth - 1, object);
      if (object.size() > 2) members.push_back(object.substr(1, object.size() - 2));
    }
    if (members.size() > 1 && chance(0.2)) std::swap(members[0], members[members.size() - 1]);
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      out += members[i];
    }
    out += '}';
  }

  // A value of a message type (a field's, an element's, a map's value).
  void message_value(const pb::Descriptor& type, int depth, std::string& out) {
    const std::string& name = type.full_name();
    if (chance(0.02)) {
      out += "null";
      return;
    }
    if (fault(0.02)) {
      out += "[{}]";
      return;
    }
    if (name == "google.protobuf.Struct") {
      std::string inner;
      json(depth, inner);
      out += !inner.empty() && inner.front() == '{' ? inner : "{\"k\":" + inner + "}";
    } else if (name == "google.protobuf.Value") {
      json(depth, out);
    } else if (name == "google.protobuf.ListValue") {
      if (chance(0.1)) {
        out += "{}";
        return;
      }
      out += '[';
      json(depth, out);
      out += ']';
    } else if (name == "google.protobuf.Any") {
      any(depth, out);
    } else if (name == "google.protobuf.Timestamp") {
      out += fault(0.05)     ? "\"10000-01-01T00:00:00Z\""
             : chance(0.1) ? "{\"seconds\":3}"
             : chance(0.5) ? "\"1970-01-01T00:00:01Z\""
                           : "\"2024-02-29T12:00:00.123456789+01:00\"";
    } else if (name == "google.protobuf.Duration") {
      out += fault(0.05) ? "\"3m\"" : chance(0.5) ? "\"1.5s\"" : "\"-0.000000001s\"";
    } else if (name == "google.protobuf.FieldMask") {
      out += fault(0.05) ? "\"a_b\"" : "\"name,child.kids,i64\"";
    } else if (name == "google.protobuf.Empty") {
      out += fault(0.05) ? "{\"x\":1}" : "{}";
    } else if (has_own_json_form(type)) {  // a wrapper
      const pb::FieldDescriptor& inner = *type.FindFieldByName("value");
      out += chance(0.1) ? "{\"value\":" + scalar(inner) + "}" : scalar(inner);
    } else {
      message(type, depth, out);
    }
  }

  void field_value(const pb::FieldDescriptor& field, int depth, std::string& out) {
    if (field.is_map()) {
      if (fault(0.02)) {
        out += "[]";
        return;
      }
      const pb::FieldDescriptor& key = *field.message_type()->map_key();
      const pb::FieldDescriptor& value = *field.message_type()->map_value();
      out += '{';
      const int count = pick(4);
      std::vector<std::string> keys;
      for (int i = 0; i < count; ++i) {
        std::string name = map_key(key);
        if (std::find(keys.begin(), keys.end(), name) != keys.end() && !fault(1)) continue;  // a key repeated
        keys.push_back(name);
        if (i > 0 && out.back() != '{') out += ',';
        out += name;
        out += ':';
        element(value, depth, out);
      }
      out += '}';
      return;
    }
    if (field.is_repeated()) {
      if (fault(0.05)) {
        element(field, depth, out);  // one value for the whole list
        return;
      }
      list(field, depth, 2, out);
      return;
    }
    element(field, depth, out);
  }
  void list(const pb::FieldDescriptor& field, int depth, int arrays, std::string& out) {
    out += '[';
    const int count = pick(4);
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      if (arrays > 0 && chance(0.08)) {
        list(field, depth - 1, arrays - 1, out);  // an array in the list: read as more of its elements
      } else if (chance(0.03)) {
        out += "null";
      } else {
        element(field, depth, out);
      }
    }
    out += ']';
  }
  void element(const pb::FieldDescriptor& field, int depth, std::string& out) {
    if (field.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      out += scalar(field);
      return;
    }
    if (depth <= 0) {
      out += chance(0.5) ? "{}" : "null";
      return;
    }
    message_value(*field.message_type(), depth - 1, out);
  }

  void message(const pb::Descriptor& type, int depth, std::string& out) {
    std::vector<const pb::FieldDescriptor*> fields;
    for (int i = 0; i < type.field_count(); ++i) fields.push_back(type.field(i));
    std::shuffle(fields.begin(), fields.end(), random_);
    const int count = depth <= 0 ? pick(3) : pick(6);
    std::vector<const pb::OneofDescriptor*> oneofs;
    out += '{';
    bool first = true;
    auto separate = [&] {
      if (!first) out += ',';
      first = false;
    };
    for (int i = 0; i < count && i < static_cast<int>(fields.size()); ++i) {
      const pb::FieldDescriptor& field = *fields[static_cast<std::size_t>(i)];
      const pb::OneofDescriptor* oneof = field.real_containing_oneof();
      if (oneof != nullptr) {
        if (std::find(oneofs.begin(), oneofs.end(), oneof) != oneofs.end() && !fault(0.1)) continue;
        oneofs.push_back(oneof);
      }
      if (fault(0.03)) {
        separate();
        out += quoted(chance(0.5) ? "unknown" : "no_such_field") + ":";
        json(1, out);
      }
      const int times = fault(0.04) ? 2 : 1;
      for (int t = 0; t < times; ++t) {
        separate();
        out += quoted(chance(0.6) ? field.json_name() : field.name());
        out += ':';
        field_value(field, depth, out);
      }
    }
    out += '}';
  }

  const pb::DescriptorPool& pool_;
  std::mt19937_64 random_;
  int faults_ = 0;
};

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::unique_ptr<Schema> compiled(std::string_view text) {
  auto compiled = compile_definition(text);
  if (auto* error = std::get_if<std::string>(&compiled)) ADD_FAILURE() << *error;
  return std::get<std::unique_ptr<Schema>>(std::move(compiled));
}

class DeepJson : public ::testing::Test {
 protected:
  std::unique_ptr<Schema> schema = compiled(mix_proto);
  const pb::DescriptorPool& pool = schema->pool();
  pb::DynamicMessageFactory factory{&pool};
  const pb::Descriptor& node = *pool.FindMessageTypeByName("demo.mix.Node");
  std::unique_ptr<pb::util::TypeResolver> resolver{
      pb::util::NewTypeResolverForDescriptorPool("type.googleapis.com", &pool)};

  // The library's reading of the text whole: its bytes, or its text.
  std::pair<bool, std::string> library_read(const pb::Descriptor& type, const std::string& text) {
    std::string binary;
    pb::util::JsonParseOptions options;
    const auto status = guarded([&] {
      return pb::util::JsonToBinaryString(resolver.get(), "type.googleapis.com/" + type.full_name(), text, &binary,
                                          options);
    });
    return status.ok() ? std::pair{true, binary} : std::pair{false, std::string(status.message())};
  }
  std::pair<bool, std::string> joined_read(const pb::Descriptor& type, const std::string& text,
                                           const DeepJsonLimits& limits) {
    DeepJsonReader reader(*resolver, pool, limits);
    std::string binary;
    if (!reader.read(text, type, binary)) return {false, std::string(reader.status().message())};
    return {true, binary};
  }
};

// The binary form, map entries in key order (comparable where NaN is not equal to itself).
std::string bytes_of(const pb::Message& message) {
  std::string bytes;
  pb::io::StringOutputStream output(&bytes);
  pb::io::CodedOutputStream coded(&output);
  coded.SetSerializationDeterministic(true);
  message.SerializeToCodedStream(&coded);
  return bytes;
}

// Whether a map anywhere in the message holds a key more than once.
bool repeats_map_keys(const pb::Message& message) {
  const pb::Reflection& reflection = *message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!field->is_repeated()) {
      if (repeats_map_keys(reflection.GetMessage(message, field))) return true;
      continue;
    }
    std::vector<std::string> keys;
    for (int i = 0; i < reflection.FieldSize(message, field); ++i) {
      const pb::Message& element = reflection.GetRepeatedMessage(message, field, i);
      if (repeats_map_keys(element)) return true;
      if (!field->is_map()) continue;
      std::string key;
      pb::TextFormat::PrintFieldValueToString(element, element.GetDescriptor()->map_key(), -1, &key);
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
      keys.push_back(key);
    }
  }
  return false;
}

struct Tally {
  std::uint64_t cases = 0, read = 0, refused = 0, written = 0, differences = 0;
  std::uint64_t several = 0, several_told_alike = 0, repeated_in_anys = 0, repeated_map_keys = 0;
};

// The reader: the same bytes, or the same error text (with the same place), as the library's; then
// the command's own reading (unknown keys dropped) and the writer, with defaults shown and not.
//
// A message with several faults is refused by both, but the texts may differ: the library tells the
// last fault it met, and after some faults it loses its place (it then names later keys as unknown
// fields of an earlier value, or stops telling faults), which the joined reading does not copy. Those
// are counted, not compared.
TEST_F(DeepJson, JoinedPathsMatchTheLibraryOnRandomMessages) {
  const std::uint64_t cases = setting("OMBRELAN_DEEP_JSON_CASES", 3000);
  const std::uint64_t seed = setting("OMBRELAN_DEEP_JSON_SEED", 65);
  Generator generate(pool, seed);
  std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15ULL);
  Tally tally;
  for (std::uint64_t n = 0; n < cases && tally.differences < 10; ++n) {
    const int depth = 1 + static_cast<int>(random() % 5);
    const int faults = n % 4 == 0 ? 3 : static_cast<int>(n % 2);
    const std::string text = generate.message(node, depth, faults);
    if (!common::json_nesting_within(text, library_reader_depth)) continue;
    ++tally.cases;
    const int levels = static_cast<int>(random() % 4);
    const DeepJsonLimits limits = DeepJsonLimits::forced(levels, random() % 2 == 0 ? 3 : library_reader_depth - 2);
    const std::string where = "case " + std::to_string(n) + " (levels " + std::to_string(levels) + ", faults " +
                              std::to_string(faults) + "): " + text;
    auto differ = [&](const std::string& what, const std::string& library, const std::string& joined) {
      ++tally.differences;
      ADD_FAILURE() << where << "\n " << what << "\n library: " << library << "\n joined:  " << joined;
    };

    const auto expected = library_read(node, text);
    const auto got = joined_read(node, text, limits);
    // After refusing a second member of a oneof when that member is a Struct or a Value, the library
    // loses its place: later faults go untold, or are told of the wrong values ("Root element ..."),
    // and a reading in parts loses it differently. Only the refusal is compared.
    const auto lost_place = [](const std::pair<bool, std::string>& outcome) {
      if (outcome.first) return false;
      for (const char* told : {"Root element", "Cannot set 'either'", "Cannot set 'that_struct'",
                               "Cannot set 'thatStruct'"}) {
        if (outcome.second.find(told) != std::string::npos) return true;
      }
      return false;
    };
    const bool lost = lost_place(expected) || lost_place(got);
    if ((faults > 1 || lost) && !expected.first && !got.first) {
      ++tally.several;
      tally.several_told_alike += expected.second == got.second ? 1 : 0;
    } else if (expected != got) {
      differ("reading", expected.first ? "(bytes)" : expected.second, got.first ? "(bytes)" : got.second);
      continue;
    }

    auto whole = message_from_json(factory, node, text, DeepJsonLimits{});
    auto joined = message_from_json(factory, node, text, limits);
    const bool whole_read = whole.index() == 0;
    if (whole_read != (joined.index() == 0)) {
      differ("command reading", whole_read ? "(message)" : std::get<std::string>(whole),
             whole_read ? std::get<std::string>(joined) : "(message)");
      continue;
    }
    if (!whole_read) {
      ++tally.refused;
      if (faults <= 1 && !lost && std::get<std::string>(whole) != std::get<std::string>(joined)) {
        differ("command reading", std::get<std::string>(whole), std::get<std::string>(joined));
      }
      continue;
    }
    if (bytes_of(*std::get<MessagePtr>(whole)) != bytes_of(*std::get<MessagePtr>(joined))) {
      differ("command reading", "(message)", "(another message)");
      continue;
    }
    ++tally.read;
    const pb::Message& message = *std::get<MessagePtr>(whole);
    // Received bytes, cut short or with a byte changed now and then: refused as malformed exactly when
    // the library's parser (with no bound) refuses them, and otherwise, nested more than the bound
    // (lowered here to three levels), as too deep.
    {
      const pb::LogSilencer quiet;  // the parser logs each string it refuses
      std::string bytes = bytes_of(message);
      if (!bytes.empty() && random() % 2 == 0) {
        if (random() % 2 == 0) {
          bytes.resize(random() % bytes.size());
        } else {
          bytes[random() % bytes.size()] = static_cast<char>(random());
        }
      }
      MessagePtr parsed(message.New());
      pb::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
      input.SetRecursionLimit(10000);
      const bool library_ok = parsed->MergePartialFromCodedStream(&input) && input.ConsumedEntireMessage();
      MessagePtr bounded(message.New());
      const bool ours = parse_bounded(bytes, *bounded, 3) ||
                        wire_shape(*message.GetReflection()->GetMessageFactory()->GetPrototype(&node), bytes, 3) ==
                            WireShape::too_deep;
      if (ours != library_ok) differ("received bytes", library_ok ? "decode" : "do not decode", ours ? "decode" : "do not");
    }
    for (const bool defaults : {false, true}) {
      const JsonText library_text = message_to_json(message, defaults);
      const JsonText joined_text = message_to_json(message, defaults, limits);
      if (library_text.ok != joined_text.ok || library_text.text != joined_text.text) {
        // Bytes packed in an Any inside an Any keep a field's records as they came (a key repeated in
        // the request's text): with default values shown the library writes the last one's value in
        // the first one's place, the joined writing a member per record. The same once merged so.
        const auto merged = [](const std::string& written) {
          return common::parse_json(written, common::max_json_depth + 8, common::RepeatedKeys::merged).value;
        };
        if (defaults && library_text.ok && joined_text.ok && merged(library_text.text) == merged(joined_text.text)) {
          ++tally.repeated_in_anys;
          continue;
        }
        // A map holding a key twice (a message field repeated in the request's text merges two maps
        // so, and a server may send it), default values shown: the library merges the entries into
        // one member in its tree, at times into no JSON (a Value's list and object in one); the
        // joined writing puts its parts by the entries' order. Nothing sound to compare with.
        if (defaults && repeats_map_keys(message)) {
          ++tally.repeated_map_keys;
          continue;
        }
        differ(defaults ? "writing with defaults" : "writing", library_text.text, joined_text.text);
      }
      tally.written += library_text.ok ? 1 : 0;
    }
  }
  std::cout << "[ deep json ] seed " << seed << ": " << tally.cases << " cases, " << tally.read << " read, "
            << tally.refused << " refused, " << tally.written << " written, " << tally.differences
            << " differences; " << tally.several << " with several faults refused by both, "
            << tally.several_told_alike << " of them told alike; " << tally.repeated_in_anys
            << " written alike but for fields repeated in an Any inside an Any; " << tally.repeated_map_keys
            << " with a map key twice, not compared with default values shown\n";
  EXPECT_EQ(tally.differences, 0u);
  EXPECT_GT(tally.read, tally.cases / 5);
  EXPECT_GT(tally.refused, tally.cases / 20);
}

// A message on which the library fails a check of its own (it throws) is refused with a text, in
// either path: the program goes on.
TEST_F(DeepJson, MessagesTheLibraryFailsOnAreRefused) {
  const std::string twice = R"({"any":{"@type":"type.googleapis.com/google.protobuf.Struct","value":{"a":[1]},"value":{}}})";
  for (const DeepJsonLimits& limits : {DeepJsonLimits{}, DeepJsonLimits::forced(0, 3)}) {
    auto read = message_from_json(factory, node, twice, limits);
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read).rfind("Could not parse the gRPC message JSON: CHECK failed", 0), 0u)
        << std::get<std::string>(read);
  }
}

// The cases the joined paths first failed on, at the depths where they take over: each as the
// library tells it of the same message made shallow.
constexpr std::string_view fault_proto = R"(syntax = "proto3";
package demo.fault;
import "google/protobuf/struct.proto";
enum Color { COLOR_UNSPECIFIED = 0; RED = 1; }
message Maps { map<string, int32> counts = 1; map<bool, Color> flags = 2; map<string, string> words = 3; }
message Node { Node child = 1; repeated Node kids = 2; Color color = 3; oneof pick { Node left = 4; string right = 5; } }
service Faults {
  rpc Echo(Node) returns (Node);
  rpc EchoMaps(Maps) returns (Maps);
  rpc EchoStruct(google.protobuf.Struct) returns (google.protobuf.Struct);
}
)";

class DeepJsonFaults : public ::testing::Test {
 protected:
  std::unique_ptr<Schema> schema = compiled(fault_proto);
  pb::DynamicMessageFactory factory{&schema->pool()};
  const pb::Descriptor& type(const std::string& name) { return *schema->pool().FindMessageTypeByName(name); }
  std::string refused(const std::string& name, const std::string& text) {
    auto read = message_from_json(factory, type(name), text);
    return std::holds_alternative<std::string>(read) ? std::get<std::string>(read) : "(read)";
  }
};

std::string repeated(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// An array where a map's scalar value goes, nested beyond the library's reader: refused with the
// library's own text (it ended the program before).
TEST_F(DeepJsonFaults, DeepArraysInMapsOfScalarsAreRefusedAsTheLibraryRefusesShallowOnes) {
  for (const std::string field : {"counts", "flags", "words"}) {
    const std::string key = field == "flags" ? "true" : "k";
    const auto text = [&](int levels) {
      return "{\"" + field + "\":{\"" + key + "\":" + repeated("[", levels) + "1" + repeated("]", levels) + "}}";
    };
    const std::string expected = refused("demo.fault.Maps", text(3));
    ASSERT_NE(expected, "(read)");
    for (const int levels : {60, 103, 126}) EXPECT_EQ(refused("demo.fault.Maps", text(levels)), expected) << levels;
  }
}

// A fault deep inside is told at its place, as in a shallow message: the number of steps, the element
// of a list.
TEST_F(DeepJsonFaults, FaultsDeepInsideAreToldAtTheirPlace) {
  const auto chain = [](int levels, const std::string& innermost) {
    return repeated("{\"child\":", levels) + innermost + repeated("}", levels);
  };
  // A bad enum name, and a oneof set twice, `levels` steps down: the shallow text's place, lengthened.
  const auto lengthened = [](std::string text, int from, int to) {
    const std::string shallow = "(" + repeated("child.", from);
    const std::size_t at = text.find(shallow);
    if (at != std::string::npos) text.replace(at, shallow.size(), "(" + repeated("child.", to));
    return text;
  };
  const std::string bad_enum = refused("demo.fault.Node", chain(3, R"({"color":"NOPE"})"));
  for (const int levels : {100, 119, 126}) {
    EXPECT_EQ(refused("demo.fault.Node", chain(levels, R"({"color":"NOPE"})")), lengthened(bad_enum, 3, levels))
        << levels;
  }
  std::string twice = refused("demo.fault.Node", chain(3, R"({"right":"r","left":{}})"));
  const std::string shallow_place = "(child.child.child)";
  ASSERT_NE(twice.find(shallow_place), std::string::npos) << twice;
  twice.replace(twice.find(shallow_place), shallow_place.size(), "(" + repeated("child.", 108) + "child)");
  EXPECT_EQ(refused("demo.fault.Node", chain(109, R"({"right":"r","left":{}})")), twice);
  // A bad enum in kids[1] beside a deep kids[0], twenty steps down.
  const std::string beside =
      refused("demo.fault.Node", chain(20, "{\"kids\":[" + chain(100, "{}") + ",{\"color\":\"NOPE\"}]}"));
  EXPECT_NE(beside.find("(" + repeated("child.", 20) + "kids[1].color)"), std::string::npos) << beside;
}

// With default values shown, a Struct shows its own keys and nothing else, however deep.
TEST_F(DeepJsonFaults, StructsWithDefaultsShowTheirOwnKeys) {
  std::string text = R"({"x":[]})";
  for (int i = 0; i < 23; ++i) text = i % 2 == 0 ? "[" + text + "]" : R"({"o":)" + text + "}";
  text = R"({"top":)" + text + "}";
  auto read = message_from_json(factory, type("google.protobuf.Struct"), text);
  ASSERT_TRUE(std::holds_alternative<MessagePtr>(read)) << std::get<std::string>(read);
  for (const bool defaults : {false, true}) {
    const JsonText written = message_to_json(*std::get<MessagePtr>(read), defaults);
    ASSERT_TRUE(written.ok) << written.text;
    EXPECT_EQ(nlohmann::json::parse(written.text), nlohmann::json::parse(text)) << defaults;
  }
}

// Received bytes with the innermost length overstated do not decode, however deep; well formed, they
// are too deep beyond the bound.
TEST_F(DeepJsonFaults, MalformedBytesAreMalformedAtAnyDepth) {
  const auto chain = [](int levels, std::string innermost) {
    for (int i = 0; i < levels; ++i) {
      std::string outer = "\x0a";
      for (std::size_t n = innermost.size(); ; n >>= 7) {
        outer += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
        if (n < 0x80) break;
      }
      innermost = outer + innermost;
    }
    return innermost;
  };
  MessagePtr message(factory.GetPrototype(&type("demo.fault.Node"))->New());
  for (const int levels : {50, 385, 386, 5000}) {
    EXPECT_EQ(decode_message(chain(levels, std::string("\x0a\x05", 2)), *message), Decoded::invalid) << levels;
    EXPECT_EQ(decode_message(chain(levels, ""), *message), levels <= max_message_nesting ? Decoded::ok : Decoded::too_deep)
        << levels;
  }
}

}  // namespace
}  // namespace ombrelan::grpc_exec
