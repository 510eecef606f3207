/*
 * Turns one call's JSON arguments into typed values, and turns each failure into a text that names
 * the command and the key. CommandArgs first makes sure the payload is JSON and not nested too
 * deep. It then looks a key up with find_key, which scans every member so that a repeated key is
 * refused; required and optional build on that lookup, and the as_* converters read the found
 * value as a kind. FieldReader does the same for the fields of a nested record but throws
 * DecodeError, which CommandArgs::record and decode catch and rethrow as CommandError with the key
 * in front. too_deep_refusal gives the dispatcher that same wording before any command runs.
 */
#include "lib/command_args.h"

#include "common/json.h"

#include <limits>

namespace ombrelan::lib {
namespace {

// Dumps with ensure_ascii off and the replace handler, so a string holding invalid UTF-8 still
// produces an error text instead of a second exception.
std::string quoted(const std::string& text) {
  return nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The member of `object` under `key`, or null when there is none; `repeated()` is thrown when the
// object holds the key more than once (arguments read from text keep every member, see CallArgs).
template <class Repeated>
const nlohmann::ordered_json* find_key(const nlohmann::ordered_json& object, std::string_view key,
                                       Repeated repeated) {
  // A non-object gives "absent", so for a call whose JSON is an array every key reads as missing.
  if (!object.is_object()) return nullptr;
  const nlohmann::ordered_json* found = nullptr;
  // Scans the whole object instead of stopping at the first match, because only a second match can
  // reveal a repeated key.
  for (const auto& [name, value] : object.get_ref<const nlohmann::ordered_json::object_t&>()) {
    if (name != key) continue;
    // Any second occurrence throws, even when both values are equal.
    if (found != nullptr) throw repeated();
    found = &value;
  }
  return found;
}

}  // namespace

std::string describe_json_value(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return "boolean `" + value.dump() + "`";
    case Type::number_integer:
    case Type::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Type::number_float:
      return "floating point `" + value.dump() + "`";
    case Type::string:
      return "string " + quoted(value.get_ref<const std::string&>());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
    case Type::discarded:
      break;
  }
  // Binary and discarded values fall through the switch to here.
  return "bytes";
}

DecodeError invalid_type(const nlohmann::ordered_json& found, std::string_view expected_what) {
  return DecodeError("invalid type: " + describe_json_value(found) + ", expected " + std::string(expected_what));
}

DecodeError invalid_length(std::size_t found, std::size_t fewest, std::size_t most) {
  // The order of the tests matters: (0,0) must give "0" and not "at most 0". Traced: (fewest 2,
  // most 2) gives "2"; (0,3) "at most 3"; (1,2) "1 or 2"; (1,4) "1 to 4".
  std::string expected = fewest == most ? std::to_string(most)
                         : fewest == 0  ? "at most " + std::to_string(most)
                         : fewest + 1 == most ? std::to_string(fewest) + " or " + std::to_string(most)
                                        : std::to_string(fewest) + " to " + std::to_string(most);
  return DecodeError("invalid length " + std::to_string(found) + ", expected an array of " + expected + " values");
}

std::string as_text(const nlohmann::ordered_json& value) {
  if (!value.is_string()) throw invalid_type(value, expected::text);
  return value.get<std::string>();
}

std::uint64_t as_unsigned(const nlohmann::ordered_json& value) {
  // Parsed JSON holds every non-negative integer as unsigned; values built in code may hold it signed.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A negative signed value such as -1 falls through to the type error.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  throw invalid_type(value, expected::unsigned_integer);
}

std::int64_t as_integer(const nlohmann::ordered_json& value) {
  // is_number_integer is also true for unsigned values, so those are excluded here and
  // range-checked below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  // Only unsigned values up to 2^63-1 fit; 2^63 is reported as the wrong type.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  throw invalid_type(value, expected::integer);
}

bool as_boolean(const nlohmann::ordered_json& value) {
  if (!value.is_boolean()) throw invalid_type(value, expected::boolean);
  return value.get<bool>();
}

FieldReader FieldReader::of(const nlohmann::ordered_json& value, std::string_view record_name) {
  if (!value.is_object()) throw invalid_type(value, expected::object);
  return FieldReader(value, record_name);
}

const nlohmann::ordered_json* FieldReader::find(std::string_view field) const {
  // The lambda builds the duplicate error only when find_key actually finds the field twice.
  return find_key(*object_, field, [&] {
    return DecodeError("duplicate field `" + std::string(field) + "` in struct " + std::string(record_name_));
  });
}

const nlohmann::ordered_json& FieldReader::required(std::string_view field) const {
  const nlohmann::ordered_json* value = find(field);
  // This text does not name the record; the key is added only when CommandArgs wraps the
  // DecodeError.
  if (value == nullptr) throw DecodeError("missing field `" + std::string(field) + "`");
  return *value;
}

const nlohmann::ordered_json* FieldReader::optional(std::string_view field) const {
  const nlohmann::ordered_json* value = find(field);
  // An explicit JSON null counts as not given, the same as an absent field.
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::optional<std::string> FieldReader::optional_text(std::string_view field) const {
  const nlohmann::ordered_json* value = optional(field);
  if (value == nullptr) return std::nullopt;
  return as_text(*value);
}

std::optional<std::uint64_t> FieldReader::optional_unsigned(std::string_view field) const {
  const nlohmann::ordered_json* value = optional(field);
  if (value == nullptr) return std::nullopt;
  return as_unsigned(*value);
}

std::optional<bool> FieldReader::optional_boolean(std::string_view field) const {
  const nlohmann::ordered_json* value = optional(field);
  if (value == nullptr) return std::nullopt;
  return as_boolean(*value);
}

CommandError CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return CommandError("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason));
}

const nlohmann::ordered_json& CommandArgs::object_of_call(std::string_view key) const {
  // Checked before every lookup, so any read on a too-deep call fails. An empty key means the
  // arguments as a whole are too deep, and the key being read is named instead.
  if (const auto* too_deep = std::get_if<TooDeepArgs>(&args_)) {
    throw invalid(too_deep->key.empty() ? key : std::string_view(too_deep->key), common::json_too_deep_text);
  }
  // The only other alternative of the variant is a byte body, which has no keys.
  const auto* json = std::get_if<nlohmann::ordered_json>(&args_);
  if (json == nullptr) {
    throw invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
  }
  return *json;
}

const nlohmann::ordered_json* CommandArgs::find(std::string_view key) const {
  return find_key(object_of_call(key), key,
                  [&] { return invalid(key, "command " + command_ + " got key " + std::string(key) + " twice"); });
}

const nlohmann::ordered_json& CommandArgs::required(std::string_view key) const {
  const nlohmann::ordered_json* value = find(key);
  if (value == nullptr) throw invalid(key, "command " + command_ + " missing required key " + std::string(key));
  return *value;
}

const nlohmann::ordered_json* CommandArgs::optional(std::string_view key) const {
  const nlohmann::ordered_json* value = find(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::string CommandArgs::text(std::string_view key) const {
  // decode rewraps a DecodeError from as_text with the key, while required already throws a
  // CommandError.
  return decode(key, required(key), as_text);
}

std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
  const nlohmann::ordered_json* value = optional(key);
  if (value == nullptr) return std::nullopt;
  return decode(key, *value, as_text);
}

std::optional<std::uint64_t> CommandArgs::optional_unsigned(std::string_view key) const {
  const nlohmann::ordered_json* value = optional(key);
  if (value == nullptr) return std::nullopt;
  return decode(key, *value, as_unsigned);
}

std::optional<std::string> too_deep_refusal(std::string_view name, const CallArgs& args) {
  const auto* too_deep = std::get_if<TooDeepArgs>(&args);
  if (too_deep == nullptr) return std::nullopt;
  // An empty key means the top level itself is too deep, so no argument can be named and the text
  // omits the key part.
  if (too_deep->key.empty()) {
    return "invalid args for command `" + std::string(name) + "`: the arguments are nested more than " +
           std::to_string(common::max_json_depth) + " levels deep";
  }
  // A temporary CommandArgs, built from a copy of args, is used only to reuse the text that
  // invalid() produces.
  return CommandArgs(std::string(name), args).invalid(too_deep->key, common::json_too_deep_text).what();
}

}  // namespace ombrelan::lib
