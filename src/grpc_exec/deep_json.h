#pragma once
// Messages nested deeper than the protobuf library's JSON reader and writer go.
//
// The library reads JSON text nested at most `library_reader_depth` levels and writes messages
// nested at most `library_writer_nesting` message levels below the top; one level of a Struct's JSON
// is three message levels (the Struct, its map entry, the Value), so a Struct stops far short of the
// nesting bound of outside JSON (common::max_json_depth). Here the library still reads and writes
// every part of a message that fits it whole; only the levels above those parts are joined, in binary
// form when reading and in JSON text when writing, so that every message nested up to the bound goes
// both ways and reads and writes as the library would.

#include "common/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ombrelan::grpc_exec {

// The reason given for a message nested beyond the bound, in either direction.
inline constexpr std::string_view nesting_limit_text = "recursion limit exceeded";

// How many message levels below the top the binary form of a message may nest: every message whose
// JSON text nests at most common::max_json_depth levels fits (three message levels a JSON level).
inline constexpr int max_message_nesting = 3 * static_cast<int>(common::max_json_depth) + 1;

// The library's own bounds, as it keeps them: JSON text nested at most this many levels is read
// whole...
inline constexpr int library_reader_depth = 100;
// ...and a message with at most this many message levels below the top is written whole.
inline constexpr int library_writer_nesting = 64;

// Well-known types written in JSON as something other than an object of their fields (a packed one is
// written under "value" in an Any).
bool has_own_json_form(const google::protobuf::Descriptor& type);

// The message type an Any's type URL names in `pool`, or nullptr.
const google::protobuf::Descriptor* packed_type(const google::protobuf::DescriptorPool& pool, std::string_view url);

// Merges the binary form `bytes` into `message`, nested at most max_message_nesting levels below it.
// False when the bytes do not decode (required fields are not checked).
bool parse_bounded(std::string_view bytes, google::protobuf::Message& message);

// Whether the binary form of a message of `type` nests more than max_message_nesting message levels
// below it: what makes parse_bounded refuse bytes that are otherwise well formed.
bool nested_beyond_bound(const google::protobuf::Descriptor& type, std::string_view bytes);

// JSON to binary for text nested deeper than the library's reader goes: each value nested shallowly
// enough is read by the library whole; objects and arrays above them are read here, level by level.
// Keys that name no field must have been dropped first.
class DeepJsonReader {
 public:
  DeepJsonReader(google::protobuf::util::TypeResolver& resolver, const google::protobuf::util::JsonParseOptions& options)
      : resolver_(resolver), options_(options) {}

  // Appends the binary form of `value` read as a message of `type`; false when the library refuses a
  // part (status() says why).
  bool read(const nlohmann::ordered_json& value, const google::protobuf::Descriptor& type, std::string& out);
  const google::protobuf::util::Status& status() const { return status_; }

 private:
  int measure(const nlohmann::ordered_json& value);
  bool deep(const nlohmann::ordered_json& value) const { return deep_.count(&value) != 0; }
  bool convert(const nlohmann::ordered_json& value, const google::protobuf::Descriptor& type, std::string& out);
  bool library(std::string_view json, const google::protobuf::Descriptor& type, std::string& out);
  bool whole(const nlohmann::ordered_json& value, const google::protobuf::Descriptor& type, std::string& out);
  bool structure(const nlohmann::ordered_json& value, const google::protobuf::Descriptor& type, std::string& out);
  bool list(const nlohmann::ordered_json& value, const google::protobuf::Descriptor& type, std::string& out);
  bool elements(const nlohmann::ordered_json& array, const google::protobuf::Descriptor& holder,
                const google::protobuf::FieldDescriptor& field, std::string_view head, std::string_view tail,
                std::string& out);
  bool any(const nlohmann::ordered_json& value, const google::protobuf::Descriptor& type, std::string& out);
  bool fields(const nlohmann::ordered_json& value, const google::protobuf::Descriptor& type, std::string_view skip,
              std::string& out);

  google::protobuf::util::TypeResolver& resolver_;
  google::protobuf::util::JsonParseOptions options_;
  google::protobuf::util::Status status_;
  std::unordered_set<const nlohmann::ordered_json*> deep_;  // values too deep to go to the library whole
};

// How deeply the messages of each type can nest, as far as their types tell; remembered per type.
// Owned by whoever writes the messages of one call.
class TypeNesting {
 public:
  // Whether every message of `type` fits the library's writer whole, whatever it holds.
  bool always_fits(const google::protobuf::Descriptor& type);

 private:
  int height(const google::protobuf::Descriptor& type, int depth);
  std::unordered_map<const google::protobuf::Descriptor*, int> heights_;
};

// Binary to compact JSON for messages nested deeper than the library's writer goes: each part nested
// shallowly enough is written by the library whole (a run of shallow elements of a list or map in
// one go); the objects and arrays above them are joined here, in the library's member order.
class DeepJsonWriter {
 public:
  DeepJsonWriter(google::protobuf::util::TypeResolver& resolver, const google::protobuf::DescriptorPool& pool,
                 const google::protobuf::util::JsonPrintOptions& options)
      : resolver_(resolver), pool_(pool), options_(options) {}

  enum class Outcome {
    fits,      // the library's writer takes the message whole: nothing was written
    written,   // its JSON text was appended
    too_deep,  // it nests more than max_message_nesting levels
    failed,    // the library refused a part: error()
  };
  Outcome write(const google::protobuf::Descriptor& type, std::string_view bytes, std::string& out);
  const std::string& error() const { return error_; }

 private:
  int measure(const google::protobuf::Descriptor& type, std::string_view bytes, int nested);
  bool deep(std::string_view payload) const { return !payload.empty() && deep_.count(payload.data()) != 0; }
  bool convert(const google::protobuf::Descriptor& type, std::string_view bytes, std::string& out);
  bool whole(const google::protobuf::Descriptor& type, std::string_view bytes, std::string& out);
  bool structure(const google::protobuf::Descriptor& type, std::string_view bytes, std::string& out);
  bool list(const google::protobuf::Descriptor& type, std::string_view bytes, std::string& out);
  bool value(const google::protobuf::Descriptor& type, std::string_view bytes, std::string& out);
  bool any(const google::protobuf::Descriptor& type, std::string_view bytes, std::string& out);
  bool fields(const google::protobuf::Descriptor& type, std::string_view bytes, std::string& out);
  bool elements(const google::protobuf::Descriptor& holder, const google::protobuf::FieldDescriptor& field,
                std::string_view bytes, std::string& out);
  bool entry_key(const google::protobuf::Descriptor& holder, const google::protobuf::FieldDescriptor& field,
                 std::string_view entry, std::string& out);

  google::protobuf::util::TypeResolver& resolver_;
  const google::protobuf::DescriptorPool& pool_;
  google::protobuf::util::JsonPrintOptions options_;
  std::string error_;
  std::unordered_set<const char*> deep_;  // where the bytes of each part too deep for the library begin
};

}  // namespace ombrelan::grpc_exec
