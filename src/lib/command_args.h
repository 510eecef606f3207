#pragma once
// The argument reader every command uses. A command reads its arguments one by one, in its declared
// order, from the one JSON object of its call; the first argument that is missing, given twice or of the
// wrong kind ends the call with the reader's text, before the command's work starts. Keys a command does
// not read are ignored.
//
// Texts (<name> the command, <key> the argument, <Record> the record read under it):
//   "invalid args `<key>` for command `<name>`: command <name> missing required key <key>"
//   "invalid args `<key>` for command `<name>`: command <name> got key <key> twice"
//   "invalid args `<key>` for command `<name>`: invalid type: <found>, expected <expected>"
//   "invalid args `<key>` for command `<name>`: missing field `<field>`"   (inside a record)
//   "invalid args `<key>` for command `<name>`: duplicate field `<field>` in struct <Record>"
//   "invalid args `<key>` for command `<name>`: command <name> expected a value for key <key> but the IPC
//    call used a bytes payload"

#include "lib/call.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ombrelan::lib {

// What the reader's texts say a value was expected to be.
namespace expected {
inline constexpr std::string_view text = "a string";
inline constexpr std::string_view unsigned_integer = "an unsigned 64-bit integer";
inline constexpr std::string_view integer = "a 64-bit integer";
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view object = "an object";
inline constexpr std::string_view array = "an array";
}  // namespace expected

// How the reader's texts name a value that was found: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"a\"" (JSON escapes), "sequence", "map".
std::string describe_json_value(const nlohmann::ordered_json& value);

// A failure to decode a value inside an argument ("missing field `url`", "invalid type: …"). The
// argument reader puts "invalid args `<key>` for command `<name>`: " in front of it.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "invalid type: <found>, expected <expected>".
DecodeError invalid_type(const nlohmann::ordered_json& found, std::string_view expected_what);
// A record sent as an array of its values with too few or too many of them: "invalid length <found>,
// expected an array of <fewest> to <most> values" ("<fewest> or <most>" when they are next to each other,
// "<most>" when they are the same, "at most <most>" when any shorter array will do).
DecodeError invalid_length(std::size_t found, std::size_t fewest, std::size_t most);

// Reading single JSON values as a kind; each throws DecodeError("invalid type: …") on a mismatch.
std::string as_text(const nlohmann::ordered_json& value);
std::uint64_t as_unsigned(const nlohmann::ordered_json& value);
std::int64_t as_integer(const nlohmann::ordered_json& value);
bool as_boolean(const nlohmann::ordered_json& value);

// Reads the fields of one record (a JSON object) of the type named `record_name` ("HttpRequest"). An absent
// required field fails with "missing field `<field>`"; for an optional field absence and null both mean
// "not given". A field the object holds more than once (see CallArgs) fails with "duplicate field
// `<field>` in struct <record_name>".
class FieldReader {
 public:
  // The record in `value`; DecodeError("invalid type: …, expected an object") when it is not an object.
  static FieldReader of(const nlohmann::ordered_json& value, std::string_view record_name);

  // The field's value when present (null included), else null.
  const nlohmann::ordered_json* find(std::string_view field) const;
  // The field's value, which must be present (null counts as present); DecodeError when absent.
  const nlohmann::ordered_json& required(std::string_view field) const;
  // The field's value, or null when it is absent or JSON null.
  const nlohmann::ordered_json* optional(std::string_view field) const;

  std::string text(std::string_view field) const { return as_text(required(field)); }
  std::optional<std::string> optional_text(std::string_view field) const;
  std::uint64_t unsigned_integer(std::string_view field) const { return as_unsigned(required(field)); }
  std::optional<std::uint64_t> optional_unsigned(std::string_view field) const;
  bool boolean(std::string_view field) const { return as_boolean(required(field)); }
  std::optional<bool> optional_boolean(std::string_view field) const;

  // A nested record of the type named `record_name`: `read(const FieldReader&)` builds it.
  template <class Read>
  auto record(std::string_view field, std::string_view record_name, Read&& read) const {
    return std::forward<Read>(read)(of(required(field), record_name));
  }
  // A list: `read(const nlohmann::ordered_json&)` builds each item.
  template <class Read>
  auto list(std::string_view field, Read&& read) const {
    return read_list(required(field), std::forward<Read>(read));
  }
  template <class Read>
  static auto read_list(const nlohmann::ordered_json& value, Read&& read) {
    using Item = std::decay_t<std::invoke_result_t<Read&, const nlohmann::ordered_json&>>;
    if (!value.is_array()) throw invalid_type(value, expected::array);
    std::vector<Item> items;
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(read(item));
    return items;
  }

  const nlohmann::ordered_json& json() const { return *object_; }

 private:
  FieldReader(const nlohmann::ordered_json& object, std::string_view record_name)
      : object_(&object), record_name_(record_name) {}
  const nlohmann::ordered_json* object_;
  std::string_view record_name_;
};

// The arguments of one call, read by the command that owns them.
class CommandArgs {
 public:
  CommandArgs(std::string command, CallArgs args) : command_(std::move(command)), args_(std::move(args)) {}

  const std::string& command() const { return command_; }

  // Kinds of arguments. Each throws CommandError with the reader's text.
  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<std::uint64_t> optional_unsigned(std::string_view key) const;

  // A record argument of the type named `record_name`: `read(const FieldReader&)` builds the command's
  // record; a DecodeError it throws becomes the call's text.
  template <class Read>
  auto record(std::string_view key, std::string_view record_name, Read&& read) const {
    const nlohmann::ordered_json& value = required(key);
    try {
      return std::forward<Read>(read)(FieldReader::of(value, record_name));
    } catch (const DecodeError& error) {
      throw invalid(key, error.what());
    }
  }

  // The raw value under a required key (present; null counts as present).
  const nlohmann::ordered_json& required(std::string_view key) const;
  // The raw value under an optional key, or null when absent or JSON null.
  const nlohmann::ordered_json* optional(std::string_view key) const;

  // "invalid args `<key>` for command `<name>`: <reason>".
  CommandError invalid(std::string_view key, std::string_view reason) const;

 private:
  // The value under `key` when present (null included), else null.
  const nlohmann::ordered_json* find(std::string_view key) const;
  // The call's JSON value; a byte body fails for `key`.
  const nlohmann::ordered_json& object_of_call(std::string_view key) const;

  template <class Decode>
  auto decode(std::string_view key, const nlohmann::ordered_json& value, Decode decode_value) const {
    try {
      return decode_value(value);
    } catch (const DecodeError& error) {
      throw invalid(key, error.what());
    }
  }

  std::string command_;
  CallArgs args_;
};

// The one rule for arguments nested too deep, whatever the command and whatever it reads (also none):
// a call whose arguments hold a value nested deeper than outside input may be is refused before the
// command runs, naming the argument under which the value lies ("invalid args `<key>` for command
// `<name>`: the value is nested more than 128 levels deep"), or, when the arguments are themselves that
// deep, "invalid args for command `<name>`: the arguments are nested more than 128 levels deep".
// nullopt for every other call.
std::optional<std::string> too_deep_refusal(std::string_view name, const CallArgs& args);

}  // namespace ombrelan::lib
