#pragma once
// JSON text from outside the program, read with a bound on nesting, and JSON written out without
// copies.
//
// nlohmann's own parser builds any depth, and a deep value then ends the process: copying it (an
// ordered object copies its members when it grows) or writing it recurses once per level. Every parse
// of outside input goes through `parse_json`, which never builds a value deeper than the bound.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ombrelan::common {

// How many arrays and objects may hold one another in outside input.
inline constexpr std::size_t max_json_depth = 128;

// The reason given for a value nested deeper than `max_json_depth`.
inline constexpr std::string_view json_too_deep_text = "the value is nested more than 128 levels deep";

struct ParsedJson {
  enum class Outcome { ok, invalid, too_deep };
  Outcome outcome = Outcome::invalid;
  // The value read; with `too_deep`, the value without the containers that went too deep.
  nlohmann::ordered_json value;
  // With `too_deep`: where the first container too deep began, one step per enclosing container: the
  // member's key in an object, nullopt in an array.
  std::vector<std::optional<std::string>> too_deep_at;
  // With `invalid`: the parser's description.
  std::string error;
  // With `invalid`: what was wrong and where, in a few words ("invalid string: ill-formed UTF-8 byte at
  // byte 18", "number overflow parsing '1e999' at byte 37"), quoting none of the text but a number.
  std::string cause;
  // With `invalid`: the members of the outermost object that were read whole before the fault: all of
  // them when the fault lies in text after the object's end (an empty object when the text is no
  // object or the fault came first). Repeated keys are as the parse asked.
  nlohmann::ordered_json read_before_fault = nlohmann::ordered_json::object();

  bool ok() const { return outcome == Outcome::ok; }
};

// What becomes of members of one object that have the same key.
enum class RepeatedKeys {
  merged,  // one member, in the first one's place, with the last one's value
  kept,    // every one of them, in text order: the object then holds the key more than once, for a
           // reader that refuses repeated keys (the command argument reader)
};

// Reads one JSON text (nothing but white space may follow it). Arrays and objects more than
// `max_depth` levels deep are skipped without being built, and the outcome says so; reading goes on to
// the end of the text so that the rest of the value is still there.
ParsedJson parse_json(std::string_view text, std::size_t max_depth = max_json_depth,
                      RepeatedKeys repeated = RepeatedKeys::merged);

// Whether the arrays and objects of JSON text (strings skipped) nest at most `max_depth` levels deep:
// a quick look for text that goes to a parser of its own, which must not see deeper nesting.
bool json_nesting_within(std::string_view text, std::size_t max_depth = max_json_depth);

// Writes `value` as compact JSON, invalid UTF-8 in strings replaced by U+FFFD. Strings that need no
// escaping (Base64 text, for one) are written as they are, in one piece.
void write_json(std::ostream& out, const nlohmann::ordered_json& value);
void append_json(std::string& out, const nlohmann::ordered_json& value);

// The size of the text that `write_json` writes for `value`, counted without making it.
std::size_t json_text_size(const nlohmann::ordered_json& value);

// `head`, the JSON text of `value` and `tail`, in one string made at its final size: a big value's
// text grown by doubling would take a fresh mapping of nearly twice its size each time.
std::string json_text_around(std::string_view head, const nlohmann::ordered_json& value, std::string_view tail);

}  // namespace ombrelan::common
