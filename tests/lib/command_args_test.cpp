/*
 * These tests drive CommandArgs and FieldReader the way command handlers do. Each table row builds
 * the arguments of one named command and runs a reader that asks for keys in a fixed order. Any
 * CommandError it throws is compared word for word with the expected "invalid args `key` for
 * command `name`: reason" text. Further tests pin how describe_json_value words a value it found,
 * and how the optional, list, record and unsigned readers treat null, absent and edge values.
 */
#include "lib/command_args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ombrelan::lib {
namespace {

using json = nlohmann::ordered_json;

// The argument lists of the commands, read the way each command reads them.
void read_execute_http(const CommandArgs& a) { a.record("request", "HttpRequest", [](const FieldReader& r) { return r.text("url"); }); }
// The keys are read in this order. The first one that is missing or wrong is the one the error
// names.
void read_oauth2_authorize(const CommandArgs& a) {
  a.text("authorizationUrl");
  a.text("callbackUrl");
  // An absent timeout passes, and so do a null one and zero. A text, a fraction, a negative number
  // or a map is refused.
  a.optional_unsigned("timeoutMs");
}
// With only "root" given, the error names "path", because that is the next key read.
void read_folder_sync_write(const CommandArgs& a) {
  a.text("root");
  a.text("path");
  a.text("content");
}

// The reader runs on CommandArgs(command, args). A thrown CommandError's what() must equal
// expected_error exactly.
struct ReaderCase {
  const char* what;
  const char* command;
  std::function<void(const CommandArgs&)> read;
  CallArgs args;
  const char* expected_error;  // null: the arguments are read without error
};

TEST(CommandArgs, ReadsInDeclaredOrderWithTheFrameTexts) {
  // oauth_with adds a timeoutMs of any JSON value to the two required keys, so each timeout case
  // differs only in that value.
  const json ok_oauth = {{"authorizationUrl", "https://a/"}, {"callbackUrl", "http://127.0.0.1:1/cb"}};
  auto oauth_with = [&](json timeout) {
    json args = ok_oauth;
    args["timeoutMs"] = std::move(timeout);
    return args;
  };
  // When the arguments are an array, the error reports the first required key as missing rather
  // than a type error. A RawBytes payload gets its own text about bytes given where a value was
  // expected. Keys nobody reads, like "mode", are ignored.
  const ReaderCase cases[] = {
      {"empty object", "execute_http", read_execute_http, json::object(),
       "invalid args `request` for command `execute_http`: command execute_http missing required key request"},
      {"record field missing", "execute_http", read_execute_http, json{{"request", json::object()}},
       "invalid args `request` for command `execute_http`: missing field `url`"},
      {"record not an object", "execute_http", read_execute_http, json{{"request", "GET /"}},
       "invalid args `request` for command `execute_http`: invalid type: string \"GET /\", expected an object"},
      {"record null", "execute_http", read_execute_http, json{{"request", nullptr}},
       "invalid args `request` for command `execute_http`: invalid type: null, expected an object"},
      {"field of the wrong kind", "execute_http", read_execute_http, json{{"request", {{"url", json::array()}}}},
       "invalid args `request` for command `execute_http`: invalid type: sequence, expected a string"},
      {"timeout absent", "oauth2_authorize", read_oauth2_authorize, ok_oauth, nullptr},
      {"timeout null", "oauth2_authorize", read_oauth2_authorize, oauth_with(nullptr), nullptr},
      {"timeout zero", "oauth2_authorize", read_oauth2_authorize, oauth_with(0), nullptr},
      {"timeout a text", "oauth2_authorize", read_oauth2_authorize, oauth_with("5000"),
       "invalid args `timeoutMs` for command `oauth2_authorize`: invalid type: string \"5000\", expected an unsigned "
       "64-bit integer"},
      {"timeout a fraction", "oauth2_authorize", read_oauth2_authorize, oauth_with(1.5),
       "invalid args `timeoutMs` for command `oauth2_authorize`: invalid type: floating point `1.5`, expected an "
       "unsigned 64-bit integer"},
      {"timeout negative", "oauth2_authorize", read_oauth2_authorize, oauth_with(-1),
       "invalid args `timeoutMs` for command `oauth2_authorize`: invalid type: integer `-1`, expected an unsigned "
       "64-bit integer"},
      {"timeout a map", "oauth2_authorize", read_oauth2_authorize, oauth_with(json::object()),
       "invalid args `timeoutMs` for command `oauth2_authorize`: invalid type: map, expected an unsigned 64-bit "
       "integer"},
      {"first missing key in order", "folder_sync_write", read_folder_sync_write, json{{"root", "/tmp/x"}},
       "invalid args `path` for command `folder_sync_write`: command folder_sync_write missing required key path"},
      {"text of the wrong kind quoted with escapes", "folder_sync_write", read_folder_sync_write,
       json{{"root", true}},
       "invalid args `root` for command `folder_sync_write`: invalid type: boolean `true`, expected a string"},
      {"extra keys ignored", "folder_sync_write", read_folder_sync_write,
       json{{"root", "r"}, {"path", "p"}, {"content", "c"}, {"mode", 7}}, nullptr},
      {"arguments not an object", "folder_sync_write", read_folder_sync_write, json::array({"r", "p", "c"}),
       "invalid args `root` for command `folder_sync_write`: command folder_sync_write missing required key root"},
      {"bytes payload", "folder_sync_write", read_folder_sync_write, RawBytes{1, 2, 3},
       "invalid args `root` for command `folder_sync_write`: command folder_sync_write expected a value for key root "
       "but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CommandArgs args(c.command, c.args);
    if (c.expected_error == nullptr) {
      EXPECT_NO_THROW(c.read(args));
    } else {
      // Only CommandError is caught here. Any other exception type leaves the loop and fails the
      // test as thrown.
      try {
        c.read(args);
        ADD_FAILURE() << "read without error";
      } catch (const CommandError& error) {
        EXPECT_STREQ(error.what(), c.expected_error);
      }
    }
  }
}

TEST(CommandArgs, DescribesFoundValues) {
  // A string is quoted, with its quote, backslash and newline escaped. A double keeps its ".0".
  // The largest uint64 is still described as an integer.
  EXPECT_EQ(describe_json_value(json("a\"b\\\n")), R"(string "a\"b\\\n")");
  EXPECT_EQ(describe_json_value(json(2.0)), "floating point `2.0`");
  EXPECT_EQ(describe_json_value(json(18446744073709551615ULL)), "integer `18446744073709551615`");
  EXPECT_EQ(describe_json_value(json(false)), "boolean `false`");
}

TEST(CommandArgs, OptionalValuesAndUnsignedRange) {
  // 18446744073709551615 is the top of the uint64 range, so it must come back whole. "x" is null
  // and "absent" is missing, and optional_text reads both as nullopt.
  CommandArgs args("oauth2_authorize", json{{"timeoutMs", 18446744073709551615ULL}, {"x", nullptr}});
  EXPECT_EQ(args.optional_unsigned("timeoutMs"), 18446744073709551615ULL);
  EXPECT_EQ(args.optional_text("x"), std::nullopt);
  EXPECT_EQ(args.optional_text("absent"), std::nullopt);

  const json record = {{"n", nullptr}, {"list", {"a", "b"}}, {"nested", {{"flag", true}}}};
  const FieldReader fields = FieldReader::of(record, "Record");
  // For optional readers a null field counts as not given.
  EXPECT_EQ(fields.optional_unsigned("n"), std::nullopt);
  // list applies as_text to each element and keeps their order.
  EXPECT_EQ(fields.list("list", as_text), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fields.record("nested", "Nested", [](const FieldReader& r) { return r.boolean("flag"); }));
  EXPECT_THROW(fields.text("n"), DecodeError);  // null is present: a required text must not be null
}

}  // namespace
}  // namespace ombrelan::lib
