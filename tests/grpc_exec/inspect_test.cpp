// Server reflection: inspection of a server's services and calls whose schema comes from the server.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

#include "grpc_exec/demo_server.h"
#include "grpc_exec/execute.h"
#include "grpc_exec/inspect.h"
#include "grpc_exec/reflection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrelan::grpc_exec {
namespace {

namespace pb = google::protobuf;
using test::DemoServer;
using test::DemoServerOptions;
using test::ReflectionScript;

// Turns a descriptor written in protobuf text format into the wire bytes a reflection server sends
// for one file. Text that does not parse records a test failure, and whatever the message then
// holds is still serialized.
std::string serialized(const std::string& text) {
  pb::FileDescriptorProto file;
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, &file)) << text;
  return file.SerializeAsString();
}

// Runs an inspection that is expected to succeed. An error text becomes a test failure, and the
// empty response returned in its place makes the checks that follow fail instead of reading a
// missing value.
ReflectionResponse inspected(const ReflectionRequest& request) {
  auto result = inspect(request);
  if (auto* error = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << *error;
    return {};
  }
  return std::get<ReflectionResponse>(std::move(result));
}

// Returns the error text of an inspection expected to fail. A success yields "(inspected)", which
// no expected error equals, so it shows up in the comparison.
std::string inspect_error(const ReflectionRequest& request) {
  auto result = inspect(request);
  return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "(inspected)";
}

// A plaintext inspection of the demo server with a ten-second limit, the base that each reflection
// test adjusts.
ReflectionRequest plain(const DemoServer& server) {
  ReflectionRequest request;
  request.target = server.target();
  request.plaintext = true;
  request.timeout_ms = 10000;
  return request;
}

TEST(GrpcReflection, InspectsAServerOfTheOlderProtocolVersion) {
  // The default server runs the library's reflection service, which speaks the older protocol
  // version.
  DemoServer server;
  ReflectionRequest request = plain(server);
  // Spaces, a scheme and a path around the address still reach the server. The schema name echoes
  // the target text exactly as given, padding included.
  request.target = " grpc://" + server.target() + "/some/path ";
  const ReflectionResponse response = inspected(request);
  EXPECT_EQ(response.schema_name, request.target);
  EXPECT_EQ(response.service_names, std::vector<std::string>{"demo.shop.Greeter"});
  // Greeter has four methods: the first is the unary SayHello and the fourth the bidirectional
  // Chat.
  ASSERT_EQ(response.methods.size(), 4u);
  const ReflectionMethod& chat = response.methods[3];
  EXPECT_EQ(chat.service_name, "demo.shop.Greeter");
  EXPECT_EQ(chat.method_name, "Chat");
  EXPECT_EQ(chat.input_type, "demo.shop.HelloRequest");
  EXPECT_EQ(chat.output_type, "demo.shop.HelloReply");
  EXPECT_TRUE(chat.client_streaming && chat.server_streaming);
  EXPECT_EQ(response.methods[0].method_name, "SayHello");
  EXPECT_FALSE(response.methods[0].client_streaming || response.methods[0].server_streaming);
}

TEST(GrpcReflection, CallsEachKindOfMethodWithTheSchemaTheServerServes) {
  DemoServer server;
  GrpcRequest request;
  request.target = server.target();
  request.plaintext = true;
  // With reflection on, the schema comes from the server, so the service definition text is never
  // parsed.
  request.use_reflection = true;
  request.service_definition = "not looked at";
  request.service_name = "demo.shop.Greeter";
  request.method_name = "SayHello";
  // The reply's names hold "7", the seconds of the timestamp sent, so the well-known Timestamp
  // type resolved through the served schema.
  request.body_json = R"({"name":"r","at":"1970-01-01T00:00:07Z"})";
  auto result = execute(request);
  ASSERT_TRUE(std::holds_alternative<GrpcResponse>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<GrpcResponse>(result).message_json,
            "{\n  \"message\": \"Hello r\",\n  \"names\": [\n    \"7\"\n  ]\n}");

  request.method_name = "Count";
  // A server stream answers with a JSON array, one object per message. The first message's total
  // is zero and left out; the second's 64-bit total is written as a string, as protobuf JSON does
  // for int64.
  request.body_json = R"({"name":"n","count":2})";
  result = execute(request);
  ASSERT_TRUE(std::holds_alternative<GrpcResponse>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<GrpcResponse>(result).message_json,
            "[\n{\n  \"message\": \"n 0\"\n},\n{\n  \"message\": \"n 1\",\n  \"total\": \"1\"\n}\n]");
  request.method_name = "Chat";
  // A bidirectional call takes a JSON array, one request per element, and the server echoes each
  // element.
  request.body_json = R"([{"name":"x"},{"name":"y"}])";
  result = execute(request);
  ASSERT_TRUE(std::holds_alternative<GrpcResponse>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<GrpcResponse>(result).message_json,
            "[\n{\n  \"message\": \"echo x\"\n},\n{\n  \"message\": \"echo y\"\n}\n]");

  // A service missing from the served schema fails with a plain text, with no call made.
  request.service_name = "demo.shop.Nope";
  result = execute(request);
  EXPECT_EQ(std::get<std::string>(result), "gRPC service demo.shop.Nope not found");
}

TEST(GrpcReflection, AServerWithoutReflectionFailsUnimplemented) {
  DemoServerOptions options;
  // With no reflection service at all, the failure carries the prefix and ends with the status
  // name in parentheses: 16 characters, counting the leading space.
  options.library_reflection = false;
  DemoServer server(options);
  const std::string text = inspect_error(plain(server));
  EXPECT_EQ(text.rfind("gRPC reflection failed: ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 16), " (Unimplemented)") << text;
}

TEST(GrpcReflection, FetchesImportsAndTypesAndRepairsWhatNobodyServes) {
  auto script = std::make_shared<ReflectionScript>();
  // The listing holds several kinds of entry. Both reflection services are left out of the
  // response. A repeated service stays listed twice. A service the server holds no files for is
  // still named.
  script->services = {"grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection",
                      "demo.Shop", "grpc.reflectionist.Tool", "demo.Shop", "missing.Service"};
  // The file of demo.Shop imports three files: a well-known one, one nobody serves and one served
  // by name. It also uses demo.Extra from a file it does not import, which is found by symbol.
  script->files_by_symbol["demo.Shop"] = {serialized(R"(
      name: "demo/shop.proto" package: "demo" syntax: "proto3"
      dependency: "google/protobuf/timestamp.proto" dependency: "vendor/money.proto" dependency: "demo/more.proto"
      message_type { name: "Item"
        field { name: "at" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Timestamp" }
        field { name: "price" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".vendor.Money" }
        field { name: "extra" number: 3 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".demo.Extra" } }
      service { name: "Shop"
        method { name: "Get" input_type: ".demo.Item" output_type: ".demo.Item" }
        method { name: "Watch" input_type: ".demo.Item" output_type: ".demo.Item" server_streaming: true } })")};
  script->files_by_symbol["demo.Extra"] = {serialized(R"(
      name: "demo/extra.proto" package: "demo" syntax: "proto3" message_type { name: "Extra" })")};
  script->files_by_name["demo/more.proto"] = {serialized(R"(name: "demo/more.proto" package: "demo")")};
  DemoServerOptions options;
  options.library_reflection = false;
  options.scripted_reflection = script;
  DemoServer server(options);

  // The fetch order is checked below. First comes the listing, then each listed service by symbol
  // in listing order with repeats, then the missing imports by file name, then the types still
  // unresolved by symbol.
  const ReflectionResponse response = inspected(plain(server));
  EXPECT_EQ(response.service_names,
            (std::vector<std::string>{"demo.Shop", "grpc.reflectionist.Tool", "demo.Shop", "missing.Service"}));
  // Get and Watch of demo.Shop appear once for each of its two listings. Type names come without
  // the leading dot.
  ASSERT_EQ(response.methods.size(), 4u);
  EXPECT_EQ(response.methods[1].method_name, "Watch");
  EXPECT_TRUE(response.methods[1].server_streaming);
  EXPECT_EQ(response.methods[2].service_name, "demo.Shop");
  EXPECT_EQ(response.methods[0].input_type, "demo.Item");

  // The well-known files are the program's own: nobody is asked for them.
  EXPECT_EQ(script->asked(),
            (std::vector<std::string>{"list", "symbol:demo.Shop", "symbol:grpc.reflectionist.Tool", "symbol:demo.Shop",
                                      "symbol:missing.Service", "file:vendor/money.proto", "file:demo/more.proto",
                                      "symbol:demo.Extra", "symbol:vendor.Money"}));
}

TEST(GrpcReflection, AServerWithOnlyItsReflectionServiceListsNothing) {
  auto script = std::make_shared<ReflectionScript>();
  // Once the reflection service is dropped from the listing nothing is left, which gives an empty
  // result rather than an error.
  script->services = {"grpc.reflection.v1.ServerReflection"};
  DemoServerOptions options;
  options.library_reflection = false;
  options.scripted_reflection = script;
  DemoServer server(options);
  const ReflectionResponse response = inspected(plain(server));
  EXPECT_TRUE(response.service_names.empty());
  EXPECT_TRUE(response.methods.empty());
}

TEST(GrpcReflection, BadDescriptorsEndTheFetch) {
  auto script = std::make_shared<ReflectionScript>();
  script->services = {"a.S"};
  // The second file of the answer does not parse as a descriptor, and that alone ends the whole
  // inspection with an error.
  script->files_by_symbol["a.S"] = {serialized(R"(name: "ok.proto")"), "\xff\xff"};
  DemoServerOptions options;
  options.library_reflection = false;
  options.scripted_reflection = script;
  DemoServer server(options);
  EXPECT_EQ(inspect_error(plain(server)).rfind("Invalid descriptor from gRPC reflection: ", 0), 0u);
}

// A file the library refuses hides only its own services (and those of files importing it): they are
// named with the reason, the others are listed and called. A service without a package, listed with a
// leading "." and known to the server only so, shows and is called without it.
TEST(GrpcReflection, AnUnreadableFileHidesOnlyItsOwnServices) {
  auto script = std::make_shared<ReflectionScript>();
  script->services = {"old.Legacy", ".Greeter"};
  // A proto3 field with an explicit default value, which protobuf refuses in proto3 files, makes
  // old.proto unreadable.
  script->files_by_symbol["old.Legacy"] = {serialized(R"(
      name: "old.proto" package: "old" syntax: "proto3"
      message_type { name: "Old" field { name: "n" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING default_value: "x" } }
      service { name: "Legacy" method { name: "Get" input_type: ".old.Old" output_type: ".old.Old" } })")};
  // root.proto has no package, and the script knows its service only under the dotted name.
  script->files_by_symbol[".Greeter"] = {serialized(R"(
      name: "root.proto" syntax: "proto3"
      message_type { name: "HelloRequest" field { name: "name" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING } }
      message_type { name: "HelloReply" field { name: "message" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING } }
      service { name: "Greeter" method { name: "SayHello" input_type: ".HelloRequest" output_type: ".HelloReply" } })")};
  DemoServerOptions options;
  options.library_reflection = false;
  options.scripted_reflection = script;
  DemoServer server(options);

  const ReflectionResponse response = inspected(plain(server));
  // The unreadable service is still named, and the dotted name is shown without its dot.
  EXPECT_EQ(response.service_names, (std::vector<std::string>{"old.Legacy", "Greeter"}));
  ASSERT_EQ(response.methods.size(), 1u);
  EXPECT_EQ(response.methods[0].service_name, "Greeter");
  EXPECT_EQ(response.methods[0].input_type, "HelloRequest");
  ASSERT_EQ(response.unreadable_services.size(), 1u);
  EXPECT_EQ(response.unreadable_services[0].service_name, "old.Legacy");
  const std::string why = response.unreadable_services[0].error;
  EXPECT_EQ(why.rfind("Invalid descriptors from gRPC reflection: old.proto: ", 0), 0u) << why;

  GrpcRequest call;
  call.target = server.target();
  call.plaintext = true;
  call.use_reflection = true;
  call.timeout_ms = 10000;
  call.service_name = "old.Legacy";
  call.method_name = "Get";
  // Calling a method of the unreadable service fails with the same reason the inspection gave.
  EXPECT_EQ(std::get<std::string>(execute(call)), why);
  // The demo server serves no "/Greeter/SayHello": the call gets that far.
  call.service_name = "Greeter";
  call.method_name = "SayHello";
  auto result = execute(call);
  ASSERT_TRUE(std::holds_alternative<GrpcResponse>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<GrpcResponse>(result).status, "Unimplemented");
  // The call first asked for the undotted symbol, which the script does not know, then for the
  // dotted form it listed.
  const auto asked = script->asked();
  EXPECT_EQ(std::vector<std::string>(asked.end() - 2, asked.end()),
            (std::vector<std::string>{"symbol:Greeter", "symbol:.Greeter"}));
}

TEST(GrpcReflection, TheTimeLimitCoversTheWholeInspection) {
  // The peer sends its settings and never answers, so the 300 ms limit must cover connecting,
  // listing and fetching together.
  test::SilentPeer peer;
  ReflectionRequest request;
  request.target = peer.target();
  request.plaintext = true;
  request.timeout_ms = 300;
  EXPECT_EQ(inspect_error(request), "gRPC reflection timed out");

  test::SilentPeer stalled;
  GrpcRequest call;
  call.target = stalled.target();
  call.plaintext = true;
  call.use_reflection = true;
  call.service_name = "demo.shop.Greeter";
  // A call using reflection stalls in its reflection step and reports that step's timeout; no
  // method name is needed to get that far.
  call.timeout_ms = 300;
  auto result = execute(call);
  EXPECT_EQ(std::get<std::string>(result), "gRPC reflection timed out");
}

}  // namespace
}  // namespace ombrelan::grpc_exec
