// The records of the gRPC commands, their reading through the dispatcher, targets and metadata texts.

#include <gtest/gtest.h>

#include "grpc_exec/channel.h"
#include "grpc_exec/records_json.h"
#include "grpc_exec/text.h"
#include "support/dispatch_call.h"

namespace ombrelan::grpc_exec {
namespace {

using json = nlohmann::ordered_json;

// Runs a command through the test dispatcher. The pair holds whether the command succeeded and its
// JSON result, which on failure is the error text.
std::pair<bool, json> call(const std::string& name, json args) { return test::dispatch_call(name, std::move(args)); }

TEST(GrpcRecords, AbsentKeysTakeTheirDefaultsAndTheArrayFormFollowsTheTableOrder) {
  // An empty object leaves every field at its default, and a zero time limit stands for the 30000
  // ms default.
  const GrpcRequest empty = read_grpc_request(json::object());
  EXPECT_EQ(empty.target, "");
  EXPECT_EQ(empty.timeout_ms, 0u);
  EXPECT_FALSE(empty.plaintext || empty.use_reflection || empty.skip_tls_verification || empty.emit_default_values);
  EXPECT_EQ(effective_timeout_ms(empty.timeout_ms), 30000u);

  // The array form is positional and holds up to 13 values. The last value here is the largest
  // unsigned 64-bit number, and it is kept in full.
  const GrpcRequest listed = read_grpc_request(json::array(
      {"h:1", "demo.S", "M", json::array({{{"name", "a"}, {"value", "b"}}}), "{}", 5, true, true, true, "x", "sni", true,
       std::uint64_t{18446744073709551615u}}));
  EXPECT_EQ(listed.target, "h:1");
  EXPECT_EQ(listed.metadata.size(), 1u);
  EXPECT_EQ(listed.timeout_ms, 5u);
  EXPECT_TRUE(listed.plaintext && listed.skip_tls_verification && listed.use_reflection && listed.emit_default_values);
  EXPECT_EQ(listed.tls_server_name, "sni");
  EXPECT_EQ(listed.max_response_message_mb, 18446744073709551615u);
  // A shorter array fills only the leading fields and leaves the rest at their defaults.
  EXPECT_EQ(read_grpc_request(json::array({"only"})).target, "only");

  // The reflection array holds target, time limit, two flags and the TLS server name, at most five
  // values.
  const ReflectionRequest reflection = read_reflection_request(json::array({"t", 7, true, true, "n"}));
  EXPECT_EQ(reflection.tls_server_name, "n");
  EXPECT_EQ(reflection.timeout_ms, 7u);
}

TEST(GrpcRecords, CommandsRejectBadArgumentsWithTheReaderTexts) {
  // Reader errors are the reader's own text behind a prefix naming the argument and the command.
  const std::string grpc = "invalid args `request` for command `execute_grpc`: ";
  const std::string refl = "invalid args `request` for command `inspect_grpc_reflection`: ";
  // Type and length errors carry the prefix. A missing or blank target, and a bad port, are found
  // after reading, so their texts come without it.
  const std::tuple<std::string, json, std::string> cases[] = {
      {"execute_grpc", {{"request", {{"target", nullptr}}}}, grpc + "invalid type: null, expected a string"},
      {"execute_grpc", {{"request", {{"timeoutMs", 1.5}}}},
       grpc + "invalid type: floating point `1.5`, expected an unsigned 64-bit integer"},
      {"execute_grpc", {{"request", {{"timeoutMs", -1}}}},
       grpc + "invalid type: integer `-1`, expected an unsigned 64-bit integer"},
      {"execute_grpc", {{"request", {{"plaintext", nullptr}}}}, grpc + "invalid type: null, expected a boolean"},
      {"execute_grpc", {{"request", json::array({"", "", "", json::array(), "", 0, false, false, false, "", "", false, 0, 1})}},
       grpc + "invalid length 14, expected an array of at most 13 values"},
      {"execute_grpc", {{"request", "text"}}, grpc + "invalid type: string \"text\", expected an object"},
      {"execute_grpc", {{"request", json::object()}}, "The gRPC target is required"},
      {"execute_grpc", {{"request", {{"target", "  "}, {"serviceName", ""}}}}, "The gRPC target is required"},
      {"inspect_grpc_reflection", {{"request", 3}}, refl + "invalid type: integer `3`, expected an object"},
      {"inspect_grpc_reflection", {{"request", json::array({"", 0, false, false, "", 1})}},
       refl + "invalid length 6, expected an array of at most 5 values"},
      {"inspect_grpc_reflection", {{"request", {{"tlsServerName", nullptr}}}}, refl + "invalid type: null, expected a string"},
      {"inspect_grpc_reflection", {{"request", {{"target", "localhost:x"}}}}, "Invalid gRPC port in \"localhost:x\""},
  };
  for (const auto& [name, args, text] : cases) {
    // Every case must fail, and its result must be exactly its text as a JSON string.
    EXPECT_EQ(call(name, args), std::make_pair(false, json(text))) << name << " " << args.dump();
  }
}

TEST(GrpcRecords, ResponsesCarryEveryKey) {
  GrpcResponse response;
  response.status = "OK";
  response.method_type = "unary";
  const json out = to_json(response);
  // A default response still writes all nine keys: empty metadata as an empty array, and no error
  // status as an empty string.
  EXPECT_EQ(out.size(), 9u);
  EXPECT_EQ(out["metadata"], json::array());
  EXPECT_EQ(out["errorGrpcStatus"], "");
  // The aggregate lists schema name, service names, methods and unreadable services in that order.
  // Each method carries its six fields under camelCase keys.
  const json inspected = to_json(ReflectionResponse{
      "t", {"a.S", "b.T"}, {{"a.S", "M", "a.In", "a.Out", true, false}}, {{"b.T", "Invalid descriptors …"}}});
  EXPECT_EQ(inspected["methods"][0],
            (json{{"serviceName", "a.S"}, {"methodName", "M"}, {"inputType", "a.In"}, {"outputType", "a.Out"},
                  {"clientStreaming", true}, {"serverStreaming", false}}));
  EXPECT_EQ(inspected["unreadableServices"], (json{{{"serviceName", "b.T"}, {"error", "Invalid descriptors …"}}}));
}

TEST(GrpcTarget, HostAndPortFromTheTargetText) {
  const std::tuple<std::string, std::string, int> good[] = {
      {"localhost:50051", "localhost", 50051},      {" localhost:50051/ ", "localhost", 50051},
      {" grpc://localhost:50051/x/y ", "localhost", 50051}, {"localhost", "localhost", 443},
      {"[::1]:50051", "[::1]", 50051},              {"[::1]x", "[::1]", 443},
      {"localhost:+80", "localhost", 80},           {"h:0", "h", 0},
      {":8080", "", 8080},
  };
  for (const auto& [text, host, port] : good) {
    auto parsed = parse_target(text);
    ASSERT_TRUE(std::holds_alternative<Target>(parsed)) << text << ": " << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<Target>(parsed).host, host) << text;
    EXPECT_EQ(std::get<Target>(parsed).port, port) << text;
  }
  // A blank target, or a scheme with nothing before the path, counts as missing, and an unclosed
  // bracket makes the target invalid. An empty, sign-only, negative or above-65535 port is
  // invalid, and the quoted text in the error escapes quote marks.
  const std::pair<std::string, std::string> bad[] = {
      {"", "The gRPC target is required"},
      {" \t", "The gRPC target is required"},
      {"http:///path", "The gRPC target is required"},
      {"[::1", "Invalid gRPC target \"[::1\""},
      {"localhost:", "Invalid gRPC port in \"localhost:\""},
      {"localhost:65536", "Invalid gRPC port in \"localhost:65536\""},
      {"localhost:+", "Invalid gRPC port in \"localhost:+\""},
      {"a\"b:-1", "Invalid gRPC port in \"a\\\"b:-1\""},
  };
  for (const auto& [text, error] : bad) {
    auto parsed = parse_target(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << text;
    EXPECT_EQ(std::get<std::string>(parsed), error);
  }
}

TEST(GrpcMetadata, OutgoingKeysAreTrimmedLowerCasedAndChecked) {
  // Keys are trimmed and lower-cased, and blank keys are dropped with their values. Repeated keys
  // keep both entries in order, and values stay as given. A key ending in -bin has its value
  // base64-encoded without padding, so the bytes 1 and 2 become "AQI".
  const OutgoingMetadata good = outgoing_metadata({{" X-Trace ", "a\tb é"},
                                                   {"  ", "dropped"},
                                                   {"x-trace", " two "},
                                                   {"Trace-Bin", std::string("\x01\x02", 2)}});
  ASSERT_EQ(good.error, "");
  const Metadata expected{{"x-trace", "a\tb é"}, {"x-trace", " two "}, {"trace-bin", "AQI"}};
  EXPECT_EQ(good.entries, expected);

  // A newline or DEL in a value, a space in a key, or a non-ASCII key is refused. The error names
  // the key lower-cased, Unicode letters included.
  const std::pair<HttpHeader, std::string> bad[] = {
      {{"X-Line", "a\nb"}, "Invalid gRPC metadata \"x-line\""},
      {{"x-del", "a\x7f"}, "Invalid gRPC metadata \"x-del\""},
      {{"Bad Name", "v"}, "Invalid gRPC metadata \"bad name\""},
      {{"ÄB-bin", "v"}, "Invalid gRPC metadata \"äb-bin\""},
  };
  for (const auto& [header, error] : bad) EXPECT_EQ(outgoing_metadata({header}).error, error) << header.name;
}

TEST(GrpcMetadata, ReceivedMetadataIsListedAsThePageSeesIt) {
  // The gRPC status headers are left out. A -bin value is shown padded, so "AQI" becomes "AQI=",
  // while one that does not decode shows as empty. A non-ASCII text value also shows as empty, but
  // a tab stays.
  const Metadata received{{"content-type", "application/grpc"}, {"grpc-status", "0"}, {"grpc-message", "x"},
                          {"grpc-status-details-bin", "AA"},    {"trace-bin", "AQI"}, {"pad-bin", "AQI="},
                          {"junk-bin", "!!"},                    {"x-tab", "a\tb"},   {"x-utf8", "é"}};
  const std::vector<HttpHeader> expected{{"content-type", "application/grpc"}, {"trace-bin", "AQI="}, {"pad-bin", "AQI="},
                                         {"junk-bin", ""}, {"x-tab", "a\tb"}, {"x-utf8", ""}};
  const auto listed = headers_from_metadata(received);
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listed[i].name, expected[i].name);
    EXPECT_EQ(listed[i].value, expected[i].value) << expected[i].name;
  }
}

TEST(GrpcText, UnicodeTrimAndCase) {
  // Trimming and the blank check treat Unicode spaces (no-break, em and ideographic) as spaces,
  // and case changes reach letters beyond ASCII.
  EXPECT_EQ(trim("\u00a0 a b\u2003\n"), "a b");
  EXPECT_TRUE(is_blank(" \u3000\t"));
  EXPECT_EQ(to_upper("myColor"), "MYCOLOR");
  EXPECT_EQ(to_lower("ÄÖ-X"), "äö-x");
}

}  // namespace
}  // namespace ombrelan::grpc_exec
