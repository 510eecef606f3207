#pragma once
// Messages nested deeper than the protobuf library's JSON reader and writer go.
//
// The library reads JSON text nested at most `library_reader_depth` levels and writes messages
// nested at most `library_writer_nesting` message levels below the top; one level of a Struct's JSON
// is three message levels (the Struct, its map entry, the Value), so a Struct stops far short of the
// nesting bound of outside JSON (common::max_json_depth). Here the library still reads and writes
// every part of a message that fits it, and judges every value; only the levels above those parts
// are joined, in binary form when reading and in JSON text when writing, so that every message nested
// up to the bound goes both ways and reads and writes as the library would (the same bytes, the same
// text, the same error texts with the same locations).
//
// Below their thresholds the reader and the writer leave everything to the library; tests lower the
// thresholds (DeepJsonLimits) to hold the joined path against the library's own on small messages.

#include "common/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// Where the joined paths take over. The defaults are the library's bounds; tests lower them so that
// small messages go through the joined paths too.
struct DeepJsonLimits {
  // JSON text nested at most this many levels is read by the library whole.
  int reader_whole = library_reader_depth;
  // Inside a joined reading, a value nested more levels than this is taken apart; one nested at most
  // this many goes to the library, inside at most two levels of the message holding it.
  int reader_part = library_reader_depth - 2;
  // A value the library is to refuse goes to it cut to this many levels (its own refusal is decided
  // on the first few).
  int reader_cut = library_reader_depth - 2;
  // A message with more than this many message levels below its top is taken apart when writing
  // (and so is each part of it with more than one less); the rest goes to the library's writer whole.
  int writer_part = library_writer_nesting;

  // Every message through the joined paths, taken apart above `levels` levels.
  // (A part of one message level, a wrapper or a Timestamp, never nests below the library's bound.)
  static DeepJsonLimits forced(int levels, int cut) { return {0, levels, cut, (levels < 1 ? 1 : levels) + 1}; }
  bool forced_writer() const { return writer_part < library_writer_nesting; }
};

// Well-known types written in JSON as something other than an object of their fields (a packed one is
// written under "value" in an Any).
bool has_own_json_form(const google::protobuf::Descriptor& type);

// The message type an Any's type URL names in `pool`, or nullptr.
const google::protobuf::Descriptor* packed_type(const google::protobuf::DescriptorPool& pool, std::string_view url);

// Merges the binary form `bytes` into `message`, nested at most `levels` message levels below it.
// False when the bytes do not decode (required fields are not checked).
bool parse_bounded(std::string_view bytes, google::protobuf::Message& message, int levels = max_message_nesting);

// How the binary form of a message reads when parse_bounded refused it.
enum class WireShape {
  malformed,  // somewhere, at any depth, it is not the binary form of a message of its type
  too_deep,   // well formed, but nested more than `levels` message levels below the top
};
// Walks the whole of `bytes` (with a stack of its own: they may nest far deeper than a thread's stack
// could follow), each level read by the library with the levels below it left empty.
WireShape wire_shape(const google::protobuf::Message& prototype, std::string_view bytes,
                     int levels = max_message_nesting);

// Runs a call of the library's, turning a failed check of its own (it throws) into an error status:
// some inputs make it fail an internal check, and none may end the program.
template <typename Call>
google::protobuf::util::Status guarded(Call&& call);

// JSON to binary for text nested deeper than the library's reader goes: runs of values nested
// shallowly enough are read by the library in place (inside the text of the message that holds them,
// packed in an Any below the top message, as the library reads what is not its top); the objects and
// arrays above them are read here, level by level, in text order, and any value the library is to
// refuse goes to it. Reads strictly: a key that names no field is refused, as by the library. Like the
// library, it goes on after a fault and tells the last one.
class DeepJsonReader {
 public:
  DeepJsonReader(google::protobuf::util::TypeResolver& resolver, const google::protobuf::DescriptorPool& pool,
                 DeepJsonLimits limits = {})
      : resolver_(resolver, pool), pool_(pool), limits_(limits) {}

  // Appends the binary form of `json` (well-formed JSON text) read as a message of `type`; false
  // with the library's error (status()) for the last fault in text order.
  bool read(std::string_view json, const google::protobuf::Descriptor& type, std::string& out);
  const google::protobuf::util::Status& status() const { return status_; }

  // How the library names where a fault lies, and what this reading makes of the names it gives.
  class Place;

 private:
  struct Node {
    char kind = 0;  // '{', '[', or 0 for a scalar (null included)
    bool null = false;
    int height = 0;  // levels of arrays and objects, itself included
    std::size_t begin = 0, end = 0;
    std::size_t key_begin = 0, key_end = 0;  // in an object: the member's key, quotes included
    int first = -1, next = -1;               // its first member or element; the one after it
  };

  bool build(std::string_view json);
  std::string_view text(const Node& node) const { return text_.substr(node.begin, node.end - node.begin); }
  std::string_view key(const Node& node) const { return text_.substr(node.key_begin, node.key_end - node.key_begin); }
  std::string member_text(const Node& node) const;
  static std::string unquoted(std::string_view quoted);
  bool deep(const Node& node) const { return node.height > limits_.reader_part; }
  void cut(const Node& node, int levels, std::string& out) const;
  std::string cut(const Node& node) const;

  struct Judge;
  class Resolver : public google::protobuf::util::TypeResolver {
   public:
    Resolver(google::protobuf::util::TypeResolver& inner, const google::protobuf::DescriptorPool& pool);
    ~Resolver() override;
    google::protobuf::util::Status ResolveMessageType(const std::string& url, google::protobuf::Type* type) override;
    google::protobuf::util::Status ResolveEnumType(const std::string& url, google::protobuf::Enum* type) override;

   private:
    google::protobuf::util::TypeResolver& inner_;
    const google::protobuf::DescriptorPool& pool_;
    std::unique_ptr<google::protobuf::util::TypeResolver> generated_;
  };
  const google::protobuf::Descriptor& any_type() const;
  class Entries;

  bool library(std::string_view json, const google::protobuf::Descriptor& type, const Place& place, std::string& out);
  bool library_fault(std::string_view json, const google::protobuf::Descriptor& type, const Place& place,
                     std::string& out, std::string& fault);
  bool after(const std::string& head, const std::string& before, const std::string& members, const std::string& tail,
             const google::protobuf::Descriptor& type, const Place& place, std::string& out);
  void refuse(std::string_view json, const google::protobuf::Descriptor& type, const Place& place);
  void refuse(const Judge& judge, const Node& node, std::string* record = nullptr);
  void value(const google::protobuf::Descriptor& type, const Node& node, const Place& place, const Judge& judge,
             std::string& out);
  void message(const google::protobuf::Descriptor& type, const Node& node, const Place& place, std::string& out,
               const Node* skip = nullptr);
  void member(const google::protobuf::Descriptor& holder, const google::protobuf::FieldDescriptor* field,
              const Node& node, const Place& place, std::string& out);
  void list(const google::protobuf::Descriptor& holder, const google::protobuf::FieldDescriptor& field,
            const Node& member, const Node& node, const Place& place, std::vector<int>& begun, std::string& out);
  void map(const google::protobuf::Descriptor& holder, const google::protobuf::FieldDescriptor& field,
           const Node& node, const Place& place, const std::string& head, const std::string& tail, std::string& out);
  void structure(const Node& node, const Place& place, std::string& out);
  void values(const Node& node, const Place& place, std::string& out);
  void value_of_value(const Node& node, const Place& place, std::string& out);
  void any(const Node& node, const Judge& judge, std::string& out);

  Resolver resolver_;
  const google::protobuf::DescriptorPool& pool_;
  DeepJsonLimits limits_;
  google::protobuf::util::Status status_;
  bool stopped_ = false;  // the library failed a check of its own: nothing more is read
  std::string_view text_;
  std::vector<Node> nodes_;
};

// How deeply the messages of each type can nest, as far as their types tell; remembered per type.
// Owned by whoever writes the messages of one call.
class TypeNesting {
 public:
  // Whether every message of `type` has at most `levels` message levels below its top, whatever it
  // holds.
  bool always_within(const google::protobuf::Descriptor& type, int levels);

 private:
  int height(const google::protobuf::Descriptor& type, int depth, int levels);
  std::unordered_map<const google::protobuf::Descriptor*, int> heights_;
  int levels_ = -1;
};

// Binary to compact JSON for messages nested deeper than the library's writer goes: each part nested
// shallowly enough is written by the library whole; a part above them is written by the library with
// its deep parts left empty, and their texts are put in those places.
class DeepJsonWriter {
 public:
  DeepJsonWriter(google::protobuf::util::TypeResolver& resolver, const google::protobuf::DescriptorPool& pool,
                 const google::protobuf::util::JsonPrintOptions& options, DeepJsonLimits limits = {})
      : resolver_(resolver), pool_(pool), options_(options), bare_options_(options), limits_(limits) {
    bare_options_.always_print_primitive_fields = false;
  }

  enum class Outcome {
    fits,      // the library's writer takes the message whole: nothing was written
    written,   // its JSON text was appended
    too_deep,  // it nests more than max_message_nesting levels
    failed,    // the library refused a part: error()
  };
  Outcome write(const google::protobuf::Descriptor& type, std::string_view bytes, std::string& out);
  const std::string& error() const { return error_; }

 private:
  struct Part;
  int measure(const google::protobuf::Descriptor& type, std::string_view bytes, int nested);
  bool deep(std::string_view payload) const { return !payload.empty() && deep_.count(payload.data()) != 0; }
  bool whole(const google::protobuf::Descriptor& type, std::string_view bytes, std::string& out, bool top = false);
  bool convert(const google::protobuf::Descriptor& type, std::string_view bytes, std::string& out, bool top = false);
  std::string emptied(const google::protobuf::Descriptor& type, std::string_view bytes, std::vector<Part>& parts);
  bool fill(const google::protobuf::Descriptor& type, std::string_view text, const std::vector<Part>& parts,
            std::string& out);
  bool fill_members(std::string_view object, const std::vector<Part>& parts, std::string& out,
                    const google::protobuf::Descriptor* value_type = nullptr);
  bool fill_elements(std::string_view text, const std::vector<const Part*>& parts, std::string& out);

  google::protobuf::util::TypeResolver& resolver_;
  const google::protobuf::DescriptorPool& pool_;
  google::protobuf::util::JsonPrintOptions options_;
  google::protobuf::util::JsonPrintOptions bare_options_;  // without default values
  bool bare_ = false;  // writing what an Any packed in an Any holds
  DeepJsonLimits limits_;
  std::string error_;
  std::unordered_set<const char*> deep_;  // where the bytes of each part too deep for the library begin
};

template <typename Call>
google::protobuf::util::Status guarded(Call&& call) {
  try {
    return call();
  } catch (const google::protobuf::FatalException& failure) {
    return google::protobuf::util::InternalError(failure.message());
  }
}

}  // namespace ombrelan::grpc_exec
