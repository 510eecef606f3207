#include "common/json.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace ombrelan::common {
namespace {

using json = nlohmann::ordered_json;
using Outcome = ParsedJson::Outcome;

std::string nested(std::size_t levels, std::string_view inside = "") {
  return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
}

TEST(ParseJson, NestingIsBoundedAndTheCutIsLocated) {
  struct Case {
    std::string text;
    Outcome outcome;
    std::optional<std::string> first_step = std::nullopt;  // of the path to the cut
  };
  const Case cases[] = {
      {nested(max_json_depth, "1"), Outcome::ok},
      {"{\"x\":" + nested(max_json_depth - 1) + "}", Outcome::ok},
      {nested(max_json_depth + 1), Outcome::too_deep},
      {"{\"a\":1,\"x\":" + nested(max_json_depth) + ",\"b\":2}", Outcome::too_deep, "x"},
      {"{\"x\":" + nested(1000000) + ",\"b\":2}", Outcome::too_deep, "x"},
      {"[" + nested(1000000) + "]", Outcome::too_deep},
      {nested(1000000, "["), Outcome::invalid},
      {"{\"a\":1} x", Outcome::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const ParsedJson parsed = parse_json(c.text);
    EXPECT_EQ(parsed.outcome, c.outcome);
    if (c.outcome != Outcome::too_deep) {
      EXPECT_TRUE(parsed.too_deep_at.empty());
      continue;
    }
    // One step for each enclosing container: the cut is where one more level would begin.
    ASSERT_EQ(parsed.too_deep_at.size(), max_json_depth);
    EXPECT_EQ(parsed.too_deep_at.front(), c.first_step);
  }
  // What lies beside a value too deep is still read.
  const ParsedJson beside = parse_json("{\"a\":1,\"x\":" + nested(1000000) + ",\"b\":[2]}");
  EXPECT_EQ(beside.value["a"], 1);
  EXPECT_EQ(beside.value["b"], json({2}));
  // The quick look agrees, and sees no brackets inside strings.
  EXPECT_TRUE(json_nesting_within(nested(max_json_depth)));
  EXPECT_FALSE(json_nesting_within(nested(max_json_depth + 1)));
  EXPECT_FALSE(json_nesting_within(nested(1000000)));
  EXPECT_TRUE(json_nesting_within(R"(["[[[\"[[", "]"])", 1));
  // A smaller bound, as a caller may ask.
  EXPECT_TRUE(parse_json("[[[]]]", 3).ok());
  EXPECT_EQ(parse_json("[[[[]]]]", 3).outcome, Outcome::too_deep);
}

TEST(ParseJson, ReadsValuesAsNlohmannDoes) {
  const std::string text =
      R"({"s":"a\"\u00e9\ud83d\ude00","n":[-1,18446744073709551615,1.5e3,true,null],"o":{"k":{}},"d":1,"d":2,"e":[]})";
  const ParsedJson parsed = parse_json(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  EXPECT_EQ(parsed.value, json::parse(text));
  EXPECT_EQ(parsed.value.dump(), json::parse(text).dump());  // same member order, "d" in its first place
  EXPECT_EQ(parse_json("").outcome, Outcome::invalid);
  EXPECT_NE(parse_json("[1,]").error.find("parse error"), std::string::npos);
  // Kept for a reader that refuses them, repeated keys stay where the text has them, at every level.
  const ParsedJson kept = parse_json(R"({"d":1,"o":{"k":1,"k":[2]},"d":3})", max_json_depth, RepeatedKeys::kept);
  ASSERT_TRUE(kept.ok()) << kept.error;
  EXPECT_EQ(kept.value.dump(), R"({"d":1,"o":{"k":1,"k":[2]},"d":3})");
}

// A NUL byte outside a string is a byte no JSON text holds, wherever it is: the text does not end
// there (nlohmann's parser would take it for the end of a C string).
TEST(ParseJson, ANulIsRefusedAsAnyStrayByteIs) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string cause;
    std::string read;  // the members of the outer object read before the fault
  };
  const Case cases[] = {
      {"{\"id\":4}\0x}}}"s, "invalid literal at byte 9", R"({"id":4})"},
      {"{\"id\":4}\0"s, "invalid literal at byte 9", R"({"id":4})"},
      {"{\"id\":4} \r\n\0"s, "invalid literal at byte 12", R"({"id":4})"},
      {"12\0"s "3", "invalid literal at byte 3", "{}"},
      {"\0{\"id\":4}"s, "invalid literal at byte 1", "{}"},
      {"{\"id\":4,\0\"a\":1}"s, "invalid literal at byte 9", R"({"id":4})"},
      {"[1,\0]"s, "invalid literal at byte 4", "{}"},
      // Faults before the NUL, or in a string, keep their own description.
      {"{\"id\":4,x\0"s, "invalid literal at byte 9", R"({"id":4})"},
      {"{\"id\":\"\0\"}"s, "invalid string: control character U+0000 (NUL) must be escaped to \\u0000 at byte 8",
       "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.text).dump());
    const ParsedJson parsed = parse_json(c.text);
    EXPECT_EQ(parsed.outcome, Outcome::invalid);
    EXPECT_EQ(parsed.cause, c.cause);
    EXPECT_EQ(parsed.read_before_fault.dump(), c.read);
    EXPECT_NE(parsed.error.find(c.cause.substr(0, c.cause.find(" at byte"))), std::string::npos) << parsed.error;
  }
  // The whole text, with where the NUL lies, as the parser words a stray byte.
  EXPECT_EQ(parse_json("{\"id\":4}\n \0x"s).error,
            "[json.exception.parse_error.101] parse error at line 2, column 2: syntax error while parsing value - "
            "invalid literal; last read: '<U+0000>'; expected end of input");
  // Escaped, a NUL is text like any other.
  const ParsedJson escaped = parse_json(R"({"a":"\u0000"})");
  ASSERT_TRUE(escaped.ok()) << escaped.error;
  EXPECT_EQ(escaped.value["a"], "\0"s);
}

TEST(WriteJson, WritesWhatNlohmannWritesAndPlainTextAsItIs) {
  json value = {{"plain", "QUJD+/=="},
                {"escaped", "tab\there \"q\" \\ \x01"},
                {"utf8", "\xc3\xa9\xf0\x9f\x98\x80"},
                {"bad utf8", "a\xff" "b"},
                {"k\"ey", {1, -2, 1.5, nullptr, false, json::object(), json::array()}},
                {"long", std::string(1000, 'x') + "\x7f"}};
  std::string text;
  append_json(text, value);
  EXPECT_EQ(text, value.dump(-1, ' ', false, json::error_handler_t::replace));
  std::ostringstream stream;
  write_json(stream, value);
  EXPECT_EQ(stream.str(), text);
  // Counted exactly, so that a text around a value is made at its final size.
  EXPECT_EQ(json_text_size(value), text.size());
  const std::string around = json_text_around("{\"v\":", value, "}\n");
  EXPECT_EQ(around, "{\"v\":" + text + "}\n");
  EXPECT_EQ(around.capacity(), around.size());
}

TEST(ParseJson, AFaultKeepsTheMembersOfTheOuterObjectReadBeforeIt) {
  struct Case {
    std::string text;
    RepeatedKeys repeated;
    std::string read;
  };
  const Case cases[] = {
      {R"({"id":4,"a":[1,2)", RepeatedKeys::merged, R"({"id":4})"},
      // Text after a whole object: every member was read.
      {R"({"id":4,"args":{}}x)", RepeatedKeys::merged, R"({"id":4,"args":{}})"},
      {R"({"id":4,"args":{}}}})", RepeatedKeys::merged, R"({"id":4,"args":{}})"},
      {R"({"id":4}{"id":5})", RepeatedKeys::merged, R"({"id":4})"},
      {R"({"id":4},)", RepeatedKeys::merged, R"({"id":4})"},
      {R"([{"id":4}]x)", RepeatedKeys::merged, "{}"},
      {R"(x{"id":4})", RepeatedKeys::merged, "{}"},
      // Repeated keys as the parse asked for them.
      {R"({"id":1,"id":2,"a":)", RepeatedKeys::merged, R"({"id":2})"},
      {R"({"id":1,"id":2,"a":)", RepeatedKeys::kept, R"({"id":1,"id":2})"},
      {R"({"id":1,"id":2} x)", RepeatedKeys::kept, R"({"id":1,"id":2})"},
  };
  for (const auto& c : cases) {
    const ParsedJson parsed = parse_json(c.text, max_json_depth, c.repeated);
    EXPECT_EQ(parsed.outcome, Outcome::invalid) << c.text;
    EXPECT_EQ(parsed.read_before_fault.dump(), c.read) << c.text;
  }
}

}  // namespace
}  // namespace ombrelan::common
