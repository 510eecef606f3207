// Compiling pasted .proto text, request messages from JSON and responses to JSON.

#include <gtest/gtest.h>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "grpc_exec/codec.h"
#include "grpc_exec/deep_json.h"
#include "grpc_exec/compile.h"
#include "grpc_exec/execute.h"

namespace ombrelan::grpc_exec {
namespace {

namespace pb = google::protobuf;

constexpr std::string_view shop_proto = R"(syntax = "proto3";
package demo.shop;
import "google/protobuf/any.proto";
import "google/protobuf/struct.proto";
import "google/protobuf/timestamp.proto";
enum Color { COLOR_UNSPECIFIED = 0; RED = 1; }
message Inner { repeated int32 values = 1; Color shade = 2; }
message HelloRequest {
  string name = 1;
  int64 count = 2;
  Color color = 3;
  google.protobuf.Timestamp at = 4;
  bytes blob = 5;
  Inner inner = 6;
  map<string, int64> tags = 7;
  string user_name = 8;
  repeated Inner inners = 9;
  map<string, Inner> by_name = 10;
  google.protobuf.Any any = 11;
  google.protobuf.Struct extras = 12;
}
service Greeter {
  rpc SayHello(HelloRequest) returns (HelloRequest);
  rpc Count(HelloRequest) returns (stream HelloRequest);
  rpc Collect(stream HelloRequest) returns (HelloRequest);
}
)";

std::unique_ptr<Schema> compile_ok(std::string_view text) {
  auto compiled = compile_definition(text);
  if (auto* error = std::get_if<std::string>(&compiled)) ADD_FAILURE() << *error;
  return std::get<std::unique_ptr<Schema>>(std::move(compiled));
}

std::string compile_error(std::string_view text) {
  auto compiled = compile_definition(text);
  if (!std::holds_alternative<std::string>(compiled)) return "(compiled)";
  return std::get<std::string>(compiled);
}

TEST(CompileDefinition, CompilesPastedTextWithWellKnownImports) {
  const auto schema = compile_ok(shop_proto);
  EXPECT_NE(schema->pool().FindServiceByName("demo.shop.Greeter"), nullptr);
  EXPECT_NE(schema->pool().FindFileByName("google/protobuf/timestamp.proto"), nullptr);
  const auto several = compile_ok("syntax = \"proto3\"; package a; service A {}\nmessage M {}\n"
                                  "service B { rpc X(M) returns (M); }");
  EXPECT_NE(several->pool().FindServiceByName("a.B"), nullptr);
  compile_ok("syntax = \"proto3\"; import \"google/protobuf/compiler/plugin.proto\";");
}

TEST(CompileDefinition, RefusesBlankAndBadText) {
  const std::string empty = "The gRPC service definition is empty: paste a .proto file or turn on server reflection";
  EXPECT_EQ(compile_error(""), empty);
  EXPECT_EQ(compile_error(" \n\t\u00a0\n"), empty);

  const std::string prefix = "Could not compile the gRPC service definition: ";
  // Leading blank lines stay in the text: the error points at line 3.
  EXPECT_EQ(compile_error("\n\nmessage {"), prefix + "ombrelan_import.proto:3:9: Expected message name.");
  const std::string missing = compile_error("syntax = \"proto3\";\nimport \"vendor/money.proto\";\n");
  EXPECT_EQ(missing.rfind(prefix, 0), 0u) << missing;
  EXPECT_NE(missing.find("vendor/money.proto"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("timestamp"), std::string::npos) << missing;
  const std::string unresolved = compile_error("syntax = \"proto3\"; message A { Nope b = 1; }");
  EXPECT_NE(unresolved.find("\"Nope\" is not defined"), std::string::npos) << unresolved;
}

class Codec : public ::testing::Test {
 protected:
  std::unique_ptr<Schema> schema = compile_ok(shop_proto);
  pb::DynamicMessageFactory factory{&schema->pool()};
  const pb::MethodDescriptor& method(std::string_view name) {
    auto found = find_method(schema->pool(), "demo.shop.Greeter", name);
    return *std::get<const pb::MethodDescriptor*>(found);
  }
  std::string error_of(std::string_view body, std::string_view name) {
    auto messages = input_messages(factory, body, method(name));
    return std::holds_alternative<std::string>(messages) ? std::get<std::string>(messages) : "(read)";
  }
  std::vector<MessagePtr> read(std::string_view body, std::string_view name) {
    auto messages = input_messages(factory, body, method(name));
    if (auto* error = std::get_if<std::string>(&messages)) ADD_FAILURE() << *error;
    return std::get<std::vector<MessagePtr>>(std::move(messages));
  }
};

TEST_F(Codec, FindsMethodsByExactNames) {
  const std::pair<std::pair<std::string, std::string>, std::string> bad[] = {
      {{".demo.shop.Greeter", "SayHello"}, "gRPC service .demo.shop.Greeter not found"},
      {{"demo.shop.greeter", "SayHello"}, "gRPC service demo.shop.greeter not found"},
      {{"demo.shop.Greeter", "sayHello"}, "gRPC method sayHello not found on demo.shop.Greeter"},
  };
  for (const auto& [names, error] : bad) {
    auto found = find_method(schema->pool(), names.first, names.second);
    EXPECT_EQ(std::get<std::string>(found), error);
  }
}

TEST_F(Codec, ReadsRequestMessagesFromJson) {
  auto blank = read("  \n ", "SayHello");
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0]->ByteSizeLong(), 0u);

  auto one = read(R"({"name":"a","count":"9007199254740993","color":"RED","at":"1970-01-01T00:00:05Z",
                      "blob":"AQI=","unknownKey":1,"user_name":"u"})", "SayHello");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->ShortDebugString(),
            "name: \"a\" count: 9007199254740993 color: RED at { seconds: 5 } blob: \"\\001\\002\" user_name: \"u\"");

  EXPECT_EQ(read(R"( [{"name":"a"}, {"name":"b"}] )", "Collect").size(), 2u);
  EXPECT_EQ(read("[]", "Collect").size(), 0u);
  EXPECT_EQ(read(R"({"name":"[x]"})", "Collect").size(), 1u);

  const std::string json_error = "Could not parse the gRPC message JSON: ";
  EXPECT_EQ(error_of(R"([{"name":"a"},{"name":"b"}])", "SayHello").rfind(json_error, 0), 0u);
  EXPECT_EQ(error_of(R"({"name":"a"} {"name":"b"})", "SayHello").rfind(json_error, 0), 0u);
  EXPECT_EQ(error_of(R"([{"name":1}])", "Collect").rfind(json_error, 0), 0u);
  EXPECT_EQ(error_of(R"([{"name":"a"},)", "Collect").rfind("Could not parse the gRPC message array: ", 0), 0u);
  EXPECT_EQ(error_of(std::string(200, '[') + std::string(200, ']'), "Collect").rfind("Could not parse the gRPC message array: ", 0), 0u);
  // A NUL does not end the text: what follows it is refused, also where an unknown key sends the
  // message through the second reading.
  using namespace std::string_literals;
  EXPECT_EQ(error_of("{\"name\":\"a\"}\0junk"s, "SayHello").rfind(json_error, 0), 0u);
  EXPECT_EQ(error_of("{\"name\":\"a\",\"unknownKey\":1}\0junk"s, "SayHello").rfind(json_error, 0), 0u);
  EXPECT_EQ(error_of("[{\"name\":\"a\"}]\0junk"s, "Collect").rfind("Could not parse the gRPC message array: ", 0), 0u);

  // Nesting far too deep, in the array of messages or inside one message, is refused with a text.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  EXPECT_EQ(error_of(deep, "Collect"), "Could not parse the gRPC message array: recursion limit exceeded");
  EXPECT_EQ(error_of(R"({"unknownKey":)" + deep + "}", "SayHello"), json_error + "recursion limit exceeded");
  EXPECT_EQ(read(R"({"unknownKey":)" + std::string(127, '[') + std::string(127, ']') + "}", "SayHello").size(), 1u);
  EXPECT_EQ(error_of(R"([{"unknownKey":)" + deep + "}]", "Collect"),
            "Could not parse the gRPC message array: recursion limit exceeded");
}

// Keys that name no field are skipped at every depth; nothing else that the reader cannot place is.
TEST_F(Codec, SkipsUnknownKeysButNothingElse) {
  auto messages = read(R"({"junk":{"deep":[1]},"inner":{"values":[1],"x":1},"inners":[{"y":2,"shade":"RED"}],
                           "byName":{"k":{"z":[],"values":[3]}},
                           "any":{"@type":"type.googleapis.com/demo.shop.Inner","values":[4],"w":1},
                           "extras":{"free":{"form":[1,"a",null]}}})", "SayHello");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(message_to_json(*messages[0], false).text),
            nlohmann::json::parse(R"({"inner":{"values":[1]},"inners":[{"shade":"RED"}],"byName":{"k":{"values":[3]}},
                                     "any":{"@type":"type.googleapis.com/demo.shop.Inner","values":[4]},
                                     "extras":{"free":{"form":[1,"a",null]}}})"));

  // Refused with the reader's text, after one separator.
  const std::string json_error = "Could not parse the gRPC message JSON: ";
  const std::pair<std::string, std::string> refused[] = {
      {R"({"color":"NOPE"})", "(color): invalid value \"NOPE\" for type type.googleapis.com/demo.shop.Color"},
      {R"({"junk":1,"inners":[{"shade":"NOPE"}]})", "invalid value \"NOPE\""},
      {R"({"byName":{"k":{"shade":"NOPE","z":1}}})", "invalid value \"NOPE\""},
      {R"({"any":{"@type":"type.googleapis.com/demo.shop.Inner","shade":"NOPE","w":1}})", "invalid value \"NOPE\""},
      {R"({"junk":1,"count":"many"})", "invalid value \"many\""},
      {"[1]", "Root element must be a message."},
  };
  for (const auto& [body, reason] : refused) {
    const std::string error = error_of(body, "SayHello");
    EXPECT_EQ(error.rfind(json_error, 0), 0u) << error;
    EXPECT_NE(error.find(reason, json_error.size()), std::string::npos) << error;
    EXPECT_NE(error.substr(json_error.size(), 2), ": ") << error;
  }
}

TEST_F(Codec, WritesResponsesAsPrettyJson) {
  auto message = std::move(read(R"({"name":"a","count":"5","color":"RED","inner":{"values":[1,2]},"tags":{"k":"1"},
                                    "userName":"u"})", "SayHello")[0]);
  const JsonText json = message_to_json(*message, false);
  ASSERT_TRUE(json.ok) << json.text;
  EXPECT_EQ(json.text,
            "{\n  \"name\": \"a\",\n  \"count\": \"5\",\n  \"color\": \"RED\",\n  \"inner\": {\n    \"values\": [\n"
            "      1,\n      2\n    ]\n  },\n  \"tags\": {\n    \"k\": \"1\"\n  },\n  \"userName\": \"u\"\n}");

  auto empty = std::move(read("{}", "SayHello")[0]);
  EXPECT_EQ(message_to_json(*empty, false).text, "{}");
  const std::string defaults = message_to_json(*empty, true).text;
  EXPECT_NE(defaults.find("\"count\": \"0\""), std::string::npos) << defaults;
  EXPECT_NE(defaults.find("\"tags\": {}"), std::string::npos) << defaults;
  EXPECT_NE(defaults.find("\"color\": \"COLOR_UNSPECIFIED\""), std::string::npos) << defaults;

  EXPECT_EQ(pretty_json(R"({"a":"x{,}:[\"]","b":[],"c":[{}],"d":"\\","e":1})"),
            "{\n  \"a\": \"x{,}:[\\\"]\",\n  \"b\": [],\n  \"c\": [\n    {}\n  ],\n  \"d\": \"\\\\\",\n  \"e\": 1\n}");
}

// Answers far larger than the writer's chunks come out as the library's text, re-indented, wherever
// a string's quotes and escapes fall against the chunk edges.
TEST_F(Codec, WritesLargeMessagesAsTheLibraryDoes) {
  const pb::Descriptor& type = *method("SayHello").input_type();
  pb::util::JsonPrintOptions compact;
  // The escapes of the pattern take 19 bytes of JSON; a lead of 0 to 18 bytes puts each of them on
  // the edge of a chunk.
  for (std::size_t lead = 0; lead < 20; ++lead) {
    std::unique_ptr<pb::Message> message(factory.GetPrototype(&type)->New());
    const std::size_t size = lead == 19 ? 300000 : 70000;
    std::string name(lead, 'x'), blob;
    for (std::size_t i = 0; i < size; ++i) {
      name += "a\"\\\n\x01{}[],:"[i % 11];
      blob += static_cast<char>(i * 7);
    }
    const pb::Reflection& fields = *message->GetReflection();
    fields.SetString(message.get(), type.FindFieldByName("name"), name);
    fields.SetString(message.get(), type.FindFieldByName("blob"), blob);
    fields.SetString(message.get(), type.FindFieldByName("user_name"), name.substr(size / 2));
    std::string expected;
    ASSERT_TRUE(pb::util::MessageToJsonString(*message, &expected, compact).ok());
    const JsonText json = message_to_json(*message, false);
    ASSERT_TRUE(json.ok) << json.text;
    EXPECT_EQ(json.text, pretty_json(expected)) << size;
  }
}

TEST_F(Codec, BuildsTheResponseFromTheOutcome) {
  const auto two = [&] {
    CallOutcome outcome;
    outcome.messages = AnswerJson(false, true);
    for (const auto& message : read(R"([{"name":"a"},{"name":"b"}])", "Collect")) outcome.messages.add(*message);
    outcome.metadata = {{"m", "1"}};
    outcome.trailers = {{"t", "2"}};
    return outcome;
  };
  const GrpcResponse streamed = build_response(two(), method("Count"), std::chrono::microseconds(2999));
  EXPECT_EQ(streamed.status_code, 0);
  EXPECT_EQ(streamed.status, "OK");
  EXPECT_EQ(streamed.method_type, "server_streaming");
  EXPECT_EQ(streamed.duration_ms, 2u);
  EXPECT_EQ(streamed.message_json, "[\n{\n  \"name\": \"a\"\n},\n{\n  \"name\": \"b\"\n}\n]");
  EXPECT_EQ(streamed.trailers.size(), 1u);
  EXPECT_EQ(build_response(CallOutcome{}, method("Count"), {}).message_json, "[]");

  const GrpcResponse unary = build_response(two(), method("SayHello"), {});
  EXPECT_EQ(unary.status_code, 13);
  EXPECT_EQ(unary.error_message, "The server did not return exactly one response message");
  EXPECT_EQ(unary.error_grpc_status, "Internal");
  EXPECT_EQ(unary.message_json, "");
  EXPECT_EQ(unary.metadata.size(), 1u);

  CallOutcome failed = two();
  failed.error = Status{5, "gone", {}};
  const GrpcResponse error = build_response(std::move(failed), method("Count"), {});
  EXPECT_EQ(error.status, "NotFound");
  EXPECT_EQ(error.error_grpc_status, "NotFound");
  EXPECT_EQ(error.error_message, "gone");
  EXPECT_EQ(error.message_json, "");

  EXPECT_EQ(normalize_timeout(Status{1, "Timeout expired", {}}).code, 4);
  EXPECT_EQ(normalize_timeout(Status{1, "Timeout expired", {}}).message, "The gRPC request timed out");
  EXPECT_EQ(normalize_timeout(Status{1, "Timeout expired.", {}}).code, 1);
  EXPECT_EQ(status_name(1), "Canceled");
  EXPECT_EQ(status_name(17), "Unknown");
}

// Messages nested up to the JSON bound of 128 levels, of every kind that nests: the reader and writer
// of the protobuf library stop far earlier for some (a Struct level is three message levels).
constexpr std::string_view nested_proto = R"(syntax = "proto3";
package demo.deep;
import "google/protobuf/any.proto";
import "google/protobuf/struct.proto";
message Node {
  Node child = 1;
  repeated Node children = 2;
  map<string, Node> named = 3;
  google.protobuf.Struct object = 4;
  google.protobuf.Value value = 5;
  google.protobuf.ListValue list = 6;
  google.protobuf.Any any = 7;
  string name = 8;
  oneof pick { Node left = 9; string right = 10; }
}
service Deep {
  rpc Echo(Node) returns (Node);
  rpc Object(google.protobuf.Struct) returns (google.protobuf.Struct);
  rpc Anything(google.protobuf.Value) returns (google.protobuf.Value);
  rpc Many(stream Node) returns (stream Node);
}
)";

class Nesting : public Codec {
 protected:
  std::unique_ptr<Schema> deep_schema = compile_ok(nested_proto);
  pb::DynamicMessageFactory deep_factory{&deep_schema->pool()};
  const pb::Descriptor& node = *deep_schema->pool().FindMessageTypeByName("demo.deep.Node");

  const pb::MethodDescriptor& deep_method(std::string_view name) {
    return *std::get<const pb::MethodDescriptor*>(find_method(deep_schema->pool(), "demo.deep.Deep", name));
  }
  std::variant<std::vector<MessagePtr>, std::string> read_deep(std::string_view body, std::string_view name) {
    return input_messages(deep_factory, body, deep_method(name));
  }
};

// The JSON text of a message `levels` deep, of one kind of nesting, with shallow siblings beside the
// deep part at each level (so that they are read and written around it, before and after).
std::string nested_json(std::string_view kind, int levels) {
  const auto inner = [&](int less) { return nested_json(kind, levels - less); };
  if (kind == "Struct") {  // a Struct in a Struct (the method takes a Struct)
    // The deep member's name is one the writer escapes.
    return levels == 1 ? R"({"a":1})" : R"({"a":1,"d<\"\\\u00e9\u2028":)" + inner(1) + R"(,"z":[true,"s",null]})";
  }
  if (kind == "Value") {  // objects and arrays alternating (the method takes a Value)
    if (levels == 1) return "[1]";
    return levels % 2 == 0 ? R"({"k":)" + inner(1) + R"(,"n":null})" : R"([1,)" + inner(1) + R"(,"s"])";
  }
  if (kind == "ListValue") return levels == 1 ? "[]" : R"(["a",)" + inner(1) + ",2]";
  if (levels == 1) return R"({"name":"x"})";
  if (kind == "child") return R"({"name":"c","child":)" + inner(1) + "}";
  if (kind == "left") return R"({"left":)" + inner(1) + "}";
  if (kind == "children") {
    if (levels == 2) return R"({"object":{"a":1}})";
    return R"({"children":[{"name":"a"},)" + inner(2) + R"(,{"name":"b"}]})";
  }
  if (kind == "named") {
    if (levels == 2) return R"({"object":{"a":1}})";
    return R"({"named":{"a":{"name":"a"},"<b>":)" + inner(2) + R"(,"c":{}}})";
  }
  if (kind == "any") {  // Nodes packed in Anys
    const std::string packed = inner(1);
    return R"({"name":"p","any":{"@type":"type.googleapis.com/demo.deep.Node",)" + packed.substr(1) + "}";
  }
  if (kind == "object") return R"({"name":"o","object":)" + nested_json("Struct", levels - 1) + "}";
  if (kind == "value") return R"({"value":)" + nested_json("Value", levels - 1) + "}";
  return R"({"list":)" + nested_json("ListValue", levels - 1) + "}";  // "list"
}

// Every depth up to the bound goes both ways: the message read from its JSON text is written back as
// the same JSON (and, with default values shown, as JSON that reads back as the same message). One
// level more is refused with the reader's text. The depths are those around each bound of the
// library's reader and writer (a Struct level is three message levels, a ListValue level two) and of
// ours.
TEST_F(Nesting, EveryDepthUpToTheBoundGoesBothWays) {
  const int depths[] = {1, 2, 21, 22, 23, 32, 33, 34, 35, 36, 51, 52, 64, 65, 66, 99, 100, 101, 102, 127, 128, 129};
  const std::pair<std::string, std::string> kinds[] = {
      {"Struct", "Object"}, {"Value", "Anything"}, {"ListValue", "Anything"}, {"child", "Echo"},
      {"left", "Echo"},     {"children", "Echo"},  {"named", "Echo"},         {"any", "Echo"},
      {"object", "Echo"},   {"value", "Echo"},     {"list", "Echo"}};
  for (const auto& [kind, method_name] : kinds) {
    for (const int levels : depths) {
      const std::string text = nested_json(kind, levels);
      const std::string where = kind + " nested " + std::to_string(levels) + " levels";
      ASSERT_TRUE(common::json_nesting_within(text, levels) && !common::json_nesting_within(text, levels - 1)) << where;
      auto read = read_deep(text, method_name);
      if (levels > 128) {
        EXPECT_EQ(std::get<std::string>(read), "Could not parse the gRPC message JSON: recursion limit exceeded")
            << where;
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<std::vector<MessagePtr>>(read)) << where << ": " << std::get<std::string>(read);
      const pb::Message& message = *std::get<std::vector<MessagePtr>>(read).at(0);
      const JsonText written = message_to_json(message, false);
      ASSERT_TRUE(written.ok) << where << ": " << written.text;
      EXPECT_EQ(nlohmann::json::parse(written.text), nlohmann::json::parse(text)) << where;
      // Default values add a level below the deepest message (its empty lists): one less fits.
      if (levels == 128) continue;
      const JsonText defaults = message_to_json(message, true);
      ASSERT_TRUE(defaults.ok) << where << ": " << defaults.text;
      auto again = read_deep(defaults.text, method_name);
      ASSERT_TRUE(std::holds_alternative<std::vector<MessagePtr>>(again)) << where << ": " << std::get<std::string>(again);
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*std::get<std::vector<MessagePtr>>(again).at(0), message)) << where;
    }
  }
}

// A stream of messages each nested up to the bound, in the request's array (one level more) and in
// the answer's; one level more inside the array is refused with the array's text.
TEST_F(Nesting, StreamsOfDeepMessagesGoBothWays) {
  const std::string messages[] = {nested_json("child", 128), nested_json("object", 128), nested_json("list", 100)};
  const std::string body = "[" + messages[0] + "," + messages[1] + "," + messages[2] + "]";
  auto read = read_deep(body, "Many");
  ASSERT_TRUE(std::holds_alternative<std::vector<MessagePtr>>(read)) << std::get<std::string>(read);
  AnswerJson answer(false, true);
  for (const auto& message : std::get<std::vector<MessagePtr>>(read)) answer.add(*message);
  ASSERT_EQ(answer.error(), "");
  EXPECT_EQ(nlohmann::json::parse(answer.take()), nlohmann::json::parse(body));
  // The bound on the answer's size holds for them as for any.
  AnswerJson small(false, true, 4096);
  small.add(*std::get<std::vector<MessagePtr>>(read).at(1));
  EXPECT_TRUE(small.too_large());

  EXPECT_EQ(std::get<std::string>(read_deep("[" + nested_json("any", 129) + "]", "Many")),
            "Could not parse the gRPC message array: recursion limit exceeded");
}

// The binary form of a Node whose Struct field nests `levels` members "a", each holding the next,
// and so `levels` + 2 levels of JSON; made from the outside in, in one pass.
std::string struct_chain(int levels) {
  const auto varint_size = [](std::size_t n) {
    std::size_t size = 1;
    for (; n >= 0x80; n >>= 7) ++size;
    return size;
  };
  const auto append_varint = [](std::string& out, std::size_t n) {
    for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
    out += static_cast<char>(n);
  };
  // Each level: Struct { fields { key "a" value Value { struct_value <the next Struct> } } }.
  std::vector<std::size_t> value(levels + 1), entry(levels + 1), structure(levels + 1, 0);
  for (int i = 1; i <= levels; ++i) {
    value[i] = 1 + varint_size(structure[i - 1]) + structure[i - 1];
    entry[i] = 3 + 1 + varint_size(value[i]) + value[i];
    structure[i] = 1 + varint_size(entry[i]) + entry[i];
  }
  std::string bytes = "\x22";  // Node.object
  append_varint(bytes, structure[levels]);
  for (int i = levels; i >= 1; --i) {
    bytes += '\x0a';
    append_varint(bytes, entry[i]);
    bytes += "\x0a\x01" "a\x12";
    append_varint(bytes, value[i]);
    bytes += '\x2a';
    append_varint(bytes, structure[i - 1]);
  }
  return bytes;
}

// Received messages: up to 128 levels of JSON they are written; deeper, and however deep, they are
// refused with the bound's text (as a message that cannot be written), never as bytes that do not
// decode, and nothing overflows the stack.
TEST_F(Nesting, ReceivedMessagesBeyondTheBoundAreRefusedByItsText) {
  MessagePtr message(deep_factory.GetPrototype(&node)->New());
  const std::pair<int, Decoded> decoded[] = {
      {126, Decoded::ok}, {127, Decoded::ok}, {128, Decoded::ok}, {129, Decoded::too_deep}, {100000, Decoded::too_deep}};
  for (const auto& [levels, outcome] : decoded) {
    const std::string bytes = struct_chain(levels);
    ASSERT_EQ(decode_message(bytes, *message), outcome) << levels;
    AnswerJson answer;
    if (outcome == Decoded::ok) {
      answer.add(*message);
    } else {
      answer.add_unwritable(std::string(nesting_limit_text));
    }
    EXPECT_EQ(answer.count(), 1u);
    EXPECT_EQ(answer.error(), levels + 2 <= 128 ? "" : "recursion limit exceeded") << levels;
  }
  // Cut short, the same bytes do not decode.
  EXPECT_EQ(decode_message(struct_chain(200).substr(0, 300), *message), Decoded::invalid);

  // A message the reader took at 128 levels, one level deeper.
  auto read = read_deep(nested_json("child", 128), "Echo");
  MessagePtr parent(deep_factory.GetPrototype(&node)->New());
  parent->GetReflection()->MutableMessage(parent.get(), node.FindFieldByName("child"))
      ->CopyFrom(*std::get<std::vector<MessagePtr>>(read).at(0));
  EXPECT_EQ(message_to_json(*parent, false).text, "recursion limit exceeded");

  // Far beyond the bound, in the text of a request.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(std::get<std::string>(read_deep(R"({"value":)" + deep + "}", "Echo")),
            "Could not parse the gRPC message JSON: recursion limit exceeded");
}

// Where a part is read or written apart from the rest, the library still judges the rest: a second
// member of a oneof, an enum name or a wrong type deep inside are refused with its text.
TEST_F(Nesting, DeepPartsAreJudgedAsTheLibraryJudgesThem) {
  const std::string deep = nested_json("child", 110);
  const std::pair<std::string, std::string> refused[] = {
      {R"({"right":"r","left":)" + deep + "}", "oneof field 'pick' is already set"},
      {R"({"left":)" + deep + R"(,"right":"r"})", "oneof field 'pick' is already set"},
      {R"({"children":[)" + deep + R"(,{"name":7}]})", "invalid value 7"},
      {R"({"named":{"k":)" + deep + R"(,"j":[]}})", "Cannot have repeated items"},
  };
  for (const auto& [body, reason] : refused) {
    auto read = read_deep(body, "Echo");
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << body.substr(0, 40);
    const std::string& error = std::get<std::string>(read);
    EXPECT_EQ(error.rfind("Could not parse the gRPC message JSON: ", 0), 0u) << error;
    EXPECT_NE(error.find(reason), std::string::npos) << error;
  }
  // Keys that name no field are skipped at every depth there too.
  auto read = read_deep(R"({"junk":1,"child":)" + nested_json("object", 120) + R"(,"more":{"x":[]}})", "Echo");
  ASSERT_TRUE(std::holds_alternative<std::vector<MessagePtr>>(read)) << std::get<std::string>(read);
  EXPECT_EQ(nlohmann::json::parse(message_to_json(*std::get<std::vector<MessagePtr>>(read).at(0), false).text),
            nlohmann::json::parse(R"({"child":)" + nested_json("object", 120) + "}"));
}

}  // namespace
}  // namespace ombrelan::grpc_exec
