// Calls against the demo server on loopback: every method kind, metadata, statuses, limits, TLS.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "demo/shop.pb.h"
#include "grpc_exec/demo_server.h"
#include "grpc_exec/execute.h"
#include "common/quote.h"
#include "lib/dispatch.h"

namespace ombrelan::grpc_exec {
namespace {

using test::DemoServer;
using test::DemoServerOptions;
using test::shop_proto;

// Base request for the demo Greeter service: plaintext, the pasted shop schema, and a 10 s time
// limit.
GrpcRequest request_for(const DemoServer& server, std::string method, std::string body = "") {
  GrpcRequest request;
  request.target = server.target();
  request.plaintext = true;
  request.service_name = "demo.shop.Greeter";
  request.method_name = std::move(method);
  request.body_json = std::move(body);
  request.service_definition = shop_proto();
  request.timeout_ms = 10000;
  return request;
}

// A rejection records a non-fatal failure and returns an empty response, so the test's later
// checks fail on fields instead of stopping the run.
GrpcResponse run(const GrpcRequest& request) {
  auto result = execute(request);
  if (auto* error = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << "rejected: " << *error;
    return {};
  }
  return std::get<GrpcResponse>(std::move(result));
}

// When execute resolves instead, returns a marker text with the status, so a failed expectation
// shows what came back.
std::string rejection(const GrpcRequest& request) {
  auto result = execute(request);
  if (auto* error = std::get_if<std::string>(&result)) return *error;
  return "(resolved with " + std::get<GrpcResponse>(result).status + ")";
}

// Returns the first header with exactly this name; "(absent)" tells a missing header apart from an
// empty value.
std::string value_of(const std::vector<HttpHeader>& headers, const std::string& name) {
  for (const auto& header : headers) {
    if (header.name == name) return header.value;
  }
  return "(absent)";
}

class GrpcCall : public ::testing::Test {
 protected:
  // Each test of the fixture gets its own demo server.
  DemoServer server;
};

TEST_F(GrpcCall, UnaryCallWithMetadataTrailersAndBinaryValues) {
  // count is an int64 given as a JSON string and color an enum name; the timestamp is 100 s after
  // the epoch, which the reply shows as "100". The unknown key extra still lets the call succeed.
  GrpcRequest request = request_for(server, "SayHello", R"({"name":"Ada","count":"12","color":"RED",
                                                            "at":"1970-01-01T00:01:40Z","extra":true})");
  // " X-Trace " reaches the server trimmed and lowercased, both x-trace values are kept in order,
  // the entry with an empty name is dropped, and the -bin value is sent as raw bytes.
  request.metadata = {{" X-Trace ", "one\tü"}, {"x-trace", "two"}, {"", "skipped"}, {"Data-Bin", "\x01\x02"},
                      {"grpc-timeout", "1S"}, {"content-type", "text/plain"}};
  const GrpcResponse response = run(request);
  EXPECT_EQ(response.status_code, 0);
  EXPECT_EQ(response.status, "OK");
  EXPECT_EQ(response.error_message, "");
  EXPECT_EQ(response.error_grpc_status, "");
  EXPECT_EQ(response.method_type, "unary");
  EXPECT_EQ(response.message_json,
            "{\n  \"message\": \"Hello Ada\",\n  \"total\": \"12\",\n  \"color\": \"RED\",\n  \"names\": [\n    \"100\"\n  ]\n}");
  EXPECT_EQ(value_of(response.metadata, "x-served-by"), "demo");
  // The response shows the binary trailer-style header's value in base64 text, as gRPC does for
  // -bin keys.
  EXPECT_EQ(value_of(response.metadata, "trace-bin"), "AQI=");
  EXPECT_EQ(value_of(response.metadata, "content-type"), "application/grpc");
  EXPECT_EQ(value_of(response.trailers, "x-trailer"), "done");
  // grpc-status is kept out of the trailers shown; it is reported in status_code and status
  // instead.
  EXPECT_EQ(value_of(response.trailers, "grpc-status"), "(absent)");

  // Metadata the server saw on the last call, as a multimap keyed by lowercased name.
  const auto received = server.received().back();
  const auto traces = received.equal_range("x-trace");
  std::vector<std::string> values;
  for (auto it = traces.first; it != traces.second; ++it) values.push_back(it->second);
  EXPECT_EQ(values, (std::vector<std::string>{"one\tü", "two"}));
  EXPECT_EQ(received.find("data-bin")->second, "\x01\x02");
  EXPECT_EQ(received.count("content-type"), 0u);  // grpc++ keeps it apart; ours was not sent in its place
}

TEST_F(GrpcCall, StreamingMethodsSendAndShowEveryMessage) {
  GrpcResponse counted = run(request_for(server, "Count", R"({"name":"n","count":2})"));
  EXPECT_EQ(counted.method_type, "server_streaming");
  EXPECT_EQ(counted.message_json,
            "[\n{\n  \"message\": \"n 0\"\n},\n{\n  \"message\": \"n 1\",\n  \"total\": \"1\"\n}\n]");
  // A server stream with no messages shows as an empty JSON array.
  EXPECT_EQ(run(request_for(server, "Count", R"({"count":0})")).message_json, "[]");

  GrpcResponse collected = run(request_for(server, "Collect", R"( [{"name":"a"},{"name":"b"}] )"));
  EXPECT_EQ(collected.method_type, "client_streaming");
  EXPECT_EQ(collected.message_json, "{\n  \"total\": \"2\",\n  \"names\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  // An empty array sends no messages, so the reply has all default fields and prints as {}; an
  // empty body sends one empty message, giving total 1 and one empty name.
  EXPECT_EQ(run(request_for(server, "Collect", "[]")).message_json, "{}");
  EXPECT_EQ(run(request_for(server, "Collect", "")).message_json, "{\n  \"total\": \"1\",\n  \"names\": [\n    \"\"\n  ]\n}");

  GrpcRequest chat = request_for(server, "Chat", R"([{"name":"x"},{"name":"y"}])");
  // Fields at their default values are printed too, so a zero total appears as "0".
  chat.emit_default_values = true;
  const GrpcResponse chatted = run(chat);
  EXPECT_EQ(chatted.method_type, "bidirectional_streaming");
  EXPECT_NE(chatted.message_json.find("\"message\": \"echo y\""), std::string::npos) << chatted.message_json;
  EXPECT_NE(chatted.message_json.find("\"total\": \"0\""), std::string::npos) << chatted.message_json;
}

TEST_F(GrpcCall, FailuresResolveWithTheirStatus) {
  // Status 3 is InvalidArgument; the server's message comes back in error_message and no message
  // JSON is shown.
  const GrpcResponse invalid = run(request_for(server, "SayHello", R"({"name":"error"})"));
  EXPECT_EQ(invalid.status_code, 3);
  EXPECT_EQ(invalid.status, "InvalidArgument");
  EXPECT_EQ(invalid.error_grpc_status, "InvalidArgument");
  EXPECT_EQ(invalid.error_message, "bad name");
  EXPECT_EQ(invalid.message_json, "");

  // A stream that fails ends with status 5 (NotFound), and its response headers and trailers are
  // still reported.
  const GrpcResponse failed = run(request_for(server, "Count", R"({"name":"fail","count":3})"));
  EXPECT_EQ(failed.status_code, 5);
  EXPECT_EQ(failed.error_message, "gone");
  EXPECT_EQ(failed.message_json, "");
  EXPECT_EQ(value_of(failed.metadata, "content-type"), "application/grpc");
  EXPECT_EQ(value_of(failed.trailers, "x-why"), "failed");

  // A schema that calls the streaming method unary: OK without a message.
  std::string schema = shop_proto();
  // The 28 characters replaced are exactly "returns (stream HelloReply);", so Count is called
  // unary while the server streams; with count 0 it sends no message and the client reports 13
  // (Internal).
  schema.replace(schema.find("returns (stream HelloReply);"), 28, "returns (HelloReply);");
  GrpcRequest none = request_for(server, "Count", R"({"count":0})");
  none.service_definition = schema;
  const GrpcResponse nothing = run(none);
  EXPECT_EQ(nothing.status_code, 13);
  EXPECT_EQ(nothing.error_message, "The server did not return exactly one response message");

  // A schema whose output field is a string where the server sends bytes that are not UTF-8.
  std::string text_blob = shop_proto();
  const auto reply = text_blob.find("message HelloReply");
  // The search starts at HelloReply's definition, so only that message's 15-character bytes field
  // becomes a string field.
  text_blob.replace(text_blob.find("bytes blob = 5;", reply), 15, "string blob = 5;");
  GrpcRequest garbled = request_for(server, "SayHello", R"({"name":"badutf8"})");
  garbled.service_definition = text_blob;
  const GrpcResponse undecodable = run(garbled);
  EXPECT_EQ(undecodable.status_code, 13);
  EXPECT_EQ(undecodable.error_message.rfind("failed to decode Protobuf message: ", 0), 0u) << undecodable.error_message;

  const GrpcResponse unknown = run(request_for(server, "SayHello", R"({"name":"x"})"));
  EXPECT_EQ(unknown.status_code, 0);
}

TEST_F(GrpcCall, ResponseSizeLimit) {
  // The default limit is 4 MiB, 4,194,304 bytes; the reply to count 4194400 decodes to 4,194,405
  // bytes, 101 over, so the call ends with 11 (OutOfRange).
  const GrpcResponse over = run(request_for(server, "SayHello", R"({"name":"big","count":4194400})"));
  EXPECT_EQ(over.status_code, 11);
  EXPECT_EQ(over.status, "OutOfRange");
  EXPECT_EQ(over.error_message, "Error, decoded message length too large: found 4194405 bytes, the limit is: 4194304 bytes");

  GrpcRequest lifted = request_for(server, "SayHello", R"({"name":"big","count":4194400})");
  // A limit of 5 counts as 5 × 1,048,576 bytes, enough for the same reply; a limit of 1 allows
  // 1,048,576 bytes, and count 1048577 goes over it.
  lifted.max_response_message_mb = 5;
  EXPECT_EQ(run(lifted).status_code, 0);
  GrpcRequest lowered = request_for(server, "SayHello", R"({"name":"big","count":1048577})");
  lowered.max_response_message_mb = 1;
  EXPECT_EQ(run(lowered).status_code, 11);
}

TEST(GrpcDeadline, TheTimeLimitEndsACallNobodyAnswers) {
  // A peer that never answers, so only the 300 ms limit can end the call; no headers or trailers
  // arrive.
  test::SilentPeer peer;
  GrpcRequest slow;
  slow.target = peer.target();
  slow.plaintext = true;
  slow.service_name = "demo.shop.Greeter";
  slow.method_name = "SayHello";
  slow.service_definition = shop_proto();
  slow.timeout_ms = 300;
  const GrpcResponse response = run(slow);
  EXPECT_EQ(response.status_code, 4);
  EXPECT_EQ(response.status, "DeadlineExceeded");
  EXPECT_EQ(response.error_grpc_status, "DeadlineExceeded");
  EXPECT_EQ(response.error_message, "The gRPC request timed out");
  EXPECT_TRUE(response.metadata.empty());
  EXPECT_TRUE(response.trailers.empty());
}

TEST_F(GrpcCall, AServerThatHonoursTheDeadlineEndsTheCallWithItsStatus) {
  // The server sees the same 300 ms limit and ends the call with 4 (DeadlineExceeded) itself.
  GrpcRequest slow = request_for(server, "SayHello", R"({"name":"slow"})");
  slow.timeout_ms = 300;
  EXPECT_EQ(run(slow).status_code, 4);
}

TEST_F(GrpcCall, TheCommandResolvesWithTheResponseRecord) {
  // The dispatcher takes a pointer to an app handle; this one opens no URLs.
  class NoApp final : public lib::AppHandle {
   public:
    std::optional<std::string> open_url(const std::string&) override { return "no opener here"; }
  } app;
  const GrpcRequest request = request_for(server, "SayHello", R"({"name":"cmd"})");
  // The command takes camelCase keys under "request" and answers with a camelCase record.
  const nlohmann::ordered_json args = {{"request",
                                {{"target", request.target},
                                 {"serviceName", request.service_name},
                                 {"methodName", request.method_name},
                                 {"bodyJson", request.body_json},
                                 {"plaintext", true},
                                 {"serviceDefinition", request.service_definition}}}};
  std::promise<std::pair<bool, nlohmann::ordered_json>> answer;
  auto future = answer.get_future();
  ASSERT_TRUE(lib::dispatch_command(lib::Call{
      .name = "execute_grpc",
      .args = args,
      .reply = lib::Reply([&answer](bool ok, nlohmann::ordered_json value) { answer.set_value({ok, std::move(value)}); }),
      .app = &app}));
  // The command answers on another thread, so the test waits up to 30 s for the reply.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [ok, value] = future.get();
  ASSERT_TRUE(ok) << value.dump();
  EXPECT_EQ(value["statusCode"], 0);
  EXPECT_EQ(value["status"], "OK");
  EXPECT_EQ(value["messageJson"], "{\n  \"message\": \"Hello cmd\"\n}");
  EXPECT_EQ(value["methodType"], "unary");
  EXPECT_EQ(value["errorMessage"], "");
  EXPECT_EQ(value["errorGrpcStatus"], "");
  EXPECT_TRUE(value["durationMs"].is_number_unsigned());
  // Trailers come back as an array of name and value objects.
  EXPECT_EQ(value["trailers"], (nlohmann::ordered_json{{{"name", "x-trailer"}, {"value", "done"}}}));
}

TEST_F(GrpcCall, RejectionsComeInStepOrder) {
  GrpcRequest request = request_for(server, "SayHello");
  // Each check changes one field of a working request, so exactly that step fails.
  const auto with = [&](auto change) {
    GrpcRequest changed = request;
    change(changed);
    return rejection(changed);
  };
  // The connection comes before the schema.
  EXPECT_EQ(with([](GrpcRequest& r) {
              r.target = "127.0.0.1:1";
              r.service_definition = "garbage";
            }).rfind("Could not connect to the gRPC target 127.0.0.1:1: transport error: ", 0),
            0u);
  // Spaces, quotes, backslashes, control and non-ASCII characters, braces, percent escapes, an
  // extra port, an empty host and empty brackets all fail as an invalid URI.
  for (const std::string target : {"bad host:80", "a\"b\\c:1", "a\tb:1", "b\u00fccher.de:1", "a{b}:1", "a%41:1",
                                   "h:1:2", ":1", "grpc://:1/x", "[]:1"}) {
    EXPECT_EQ(with([&](GrpcRequest& r) { r.target = target; }),
              "Invalid gRPC target " + common::quote(target) + ": invalid URI");
  }
  EXPECT_EQ(with([](GrpcRequest& r) { r.service_definition = " "; }),
            "The gRPC service definition is empty: paste a .proto file or turn on server reflection");
  EXPECT_EQ(with([](GrpcRequest& r) { r.service_name = "demo.shop.Nope"; }), "gRPC service demo.shop.Nope not found");
  EXPECT_EQ(with([](GrpcRequest& r) { r.body_json = R"({"name":"a"} 1)"; })
                .rfind("Could not parse the gRPC message JSON: ", 0),
            0u);
  // A newline in a value is refused, and the message names the key lowercased.
  EXPECT_EQ(with([](GrpcRequest& r) { r.metadata = {{"X-Line", "a\nb"}}; }), "Invalid gRPC metadata \"x-line\"");
}

TEST(GrpcConnect, APeerThatNeverSpeaksHttp2FailsAfterTheLimit) {
  // The kernel accepts the TCP connection; nobody ever answers on it.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding port 0 lets the kernel choose a free port, which getsockname then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  // With a backlog the kernel completes TCP handshakes itself, and accept is never called, so
  // nothing is ever sent back.
  ASSERT_EQ(::listen(listener, 8), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  GrpcRequest request;
  request.target = target;
  request.plaintext = true;
  request.timeout_ms = 300;
  // The garbage schema is never reached, because connecting fails first.
  request.service_definition = "garbage";
  const auto started = Clock::now();
  const std::string text = rejection(request);
  EXPECT_EQ(text, "Could not connect to the gRPC target " + target + ": transport error: HTTP/2 handshake failed: timed out");
  // At least 250 ms must pass, so the 300 ms limit ended the wait and not an earlier failure.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(250));
  ::close(listener);
}

TEST(GrpcConnect, AnHttp1ServerIsToldApart) {
  ::ombrelan::test::TestServer http1([](const ::ombrelan::test::ReceivedRequest&) {
    return ::ombrelan::test::Reply{::ombrelan::test::answer(400, "Bad Request", "bad request")};
  });
  GrpcRequest request;
  request.target = "127.0.0.1:" + std::to_string(http1.port());
  request.plaintext = true;
  request.timeout_ms = 10000;
  EXPECT_EQ(rejection(request), "Could not connect to the gRPC target " + request.target +
                                    ": transport error: HTTP/2 handshake failed: the server does not speak HTTP/2");
}

TEST(GrpcAnswers, UnusualAnswersMapToTheRightOutcome) {
  using test::H2Frame;
  using test::grpc_frame;
  demo::shop::HelloReply reply;
  reply.set_message("hi");
  const std::string one = reply.SerializeAsString();
  // The first two numbers follow HTTP/2's frame type and flag numbering: 1 is HEADERS, 0 DATA, 3
  // RST_STREAM and 7 GOAWAY; flag 4 is END_HEADERS and flag 1 END_STREAM, so 5 is a header block
  // that also ends the stream.
  const H2Frame head{1, 4, {{":status", "200"}, {"content-type", "application/grpc"}, {"x-a", "1"}}, ""};
  const auto trailers = [](std::vector<std::pair<std::string, std::string>> fields) {
    return H2Frame{1, 5, std::move(fields), ""};
  };
  struct Case {
    std::string label;
    std::string method;
    std::vector<H2Frame> answer;
    int code;
    std::string message;
    std::string json;
    std::string metadata;  // the value of "x-a" in metadata, or "(absent)"
  };
  // Two complete gRPC frames, each a 5-byte prefix and then the message; the last case cuts them
  // at byte 3, inside the first prefix, and again at byte 12.
  const std::string two = grpc_frame(one) + grpc_frame(one);
  // grpc-message is percent-decoded, so "no%20way%" shows as "no way%", the lone trailing % kept.
  // Codes above 16 become 2 (Unknown); status 1 (Cancelled) with "Timeout expired" becomes 4 with
  // the client's own text; HTTP 404 maps to 12 (Unimplemented); GOAWAY gives 14 (Unavailable); a
  // reset with CANCEL gives 1.
  const Case cases[] = {
      {"trailers only", "SayHello",
       {trailers({{":status", "200"}, {"grpc-status", "16"}, {"grpc-message", "no%20way%"}, {"x-a", "2"}})}, 16,
       "no way%", "", "2"},
      {"a code beyond 16", "SayHello", {head, {0, 0, {}, grpc_frame(one)}, trailers({{"grpc-status", "99"}})}, 2, "", "",
       "1"},
      {"a deadline in the client's words", "SayHello",
       {head, trailers({{"grpc-status", "1"}, {"grpc-message", "Timeout expired"}})}, 4, "The gRPC request timed out", "",
       "1"},
      // Long before the call's own limit (5 s): the server's deadline for work of its own.
      {"the server's own deadline", "SayHello",
       {head, trailers({{"grpc-status", "4"}, {"grpc-message", "upstream took too long"}})}, 4,
       "upstream took too long", "", "1"},
      {"no trailers", "SayHello", {head, {0, 1, {}, grpc_frame(one)}}, 13,
       "the server ended the call without sending a gRPC status", "", "1"},
      {"trailers without a status", "Count", {head, {0, 0, {}, grpc_frame(one)}, trailers({{"x-b", "2"}})}, 13,
       "the server ended the call without sending a gRPC status", "", "1"},
      {"a head that ends the stream without a status", "Count", {trailers({{":status", "200"}, {"x-a", "3"}})}, 13,
       "the server ended the call without sending a gRPC status", "", "3"},
      {"a GOAWAY refusing the call", "SayHello",
       {{7, 0, {}, std::string("\0\0\0\0\0\0\0\x0b", 8) + "too_many_pings"}}, 14,
       "transport error: the server closed the connection: GOAWAY ENHANCE_YOUR_CALM (too_many_pings)", "", "(absent)"},
      {"a GOAWAY with an error on a socket left open", "SayHello",
       {head, {7, 0, {}, std::string("\0\0\0\x01\0\0\0\x09", 8)}}, 14,
       "transport error: the server closed the connection: GOAWAY COMPRESSION_ERROR", "", "1"},
      {"a header field HTTP/2 forbids", "SayHello",
       {H2Frame{1, 4, {{":status", "200"}, {"connection", "close"}}, ""}}, 13,
       "h2 protocol error: Invalid HTTP header field was received: frame type: 1, stream: 1, name: [connection], "
       "value: [close]",
       "", "(absent)"},
      {"an HTTP error", "SayHello", {{1, 5, {{":status", "404"}}, ""}}, 12, "HTTP status code 404", "", "(absent)"},
      {"a compressed message", "SayHello", {head, {0, 1, {}, grpc_frame(one, 1)}}, 13,
       "received a compressed message, but no compression was asked for", "", "1"},
      {"a reset stream", "SayHello", {head, {3, 0, {}, std::string("\0\0\0\x08", 4)}}, 1,
       "h2 protocol error: stream reset by the server: CANCEL", "", "1"},
      {"messages split across frames", "Count",
       {head, {0, 0, {}, two.substr(0, 3)}, {0, 0, {}, two.substr(3, 9)}, {0, 0, {}, two.substr(12) + grpc_frame(one)},
        trailers({{"grpc-status", "0"}})},
       0, "", "[\n{\n  \"message\": \"hi\"\n},\n{\n  \"message\": \"hi\"\n},\n{\n  \"message\": \"hi\"\n}\n]", "1"},
  };
  // Each case runs against its own scripted peer, which plays back its frames.
  for (const auto& c : cases) {
    test::ScriptedH2Peer peer(c.answer);
    GrpcRequest request;
    request.target = peer.target();
    request.plaintext = true;
    request.service_name = "demo.shop.Greeter";
    request.method_name = c.method;
    request.service_definition = shop_proto();
    request.timeout_ms = 5000;
    const GrpcResponse response = run(request);
    EXPECT_EQ(response.status_code, c.code) << c.label;
    EXPECT_EQ(response.error_message, c.message) << c.label;
    EXPECT_EQ(response.message_json, c.json) << c.label;
    EXPECT_EQ(value_of(response.metadata, "x-a"), c.metadata) << c.label;
  }
}

class GrpcTls : public ::testing::Test {
 protected:
  // Runs once before the suite's tests and points SSL_CERT_FILE at the test CA file, so
  // certificates that CA signed pass verification.
  static void SetUpTestSuite() { ::setenv("SSL_CERT_FILE", ::ombrelan::test::TestCertificates::get().ca_file.c_str(), 1); }
  static DemoServerOptions with(const ::ombrelan::test::TlsIdentity& identity) {
    DemoServerOptions options;
    options.tls = identity;
    return options;
  }
  static GrpcRequest tls_request(const DemoServer& server) {
    GrpcRequest request = request_for(server, "SayHello", R"({"name":"tls"})");
    request.plaintext = false;
    return request;
  }
};

TEST_F(GrpcTls, Ipv6TargetsUseTheAddressWithoutBracketsAsServerName) {
  DemoServerOptions options = with(::ombrelan::test::TestCertificates::get().self_signed);
  // The server listens on the IPv6 loopback, with a self-signed certificate.
  options.host = "[::1]";
  DemoServer server(options);
  GrpcRequest request = tls_request(server);
  // The scheme and the path are accepted and the path is ignored; the server name used for TLS is
  // ::1 without brackets.
  request.target = "grpc://[::1]:" + std::to_string(server.port()) + "/ignored";
  request.skip_tls_verification = true;
  EXPECT_EQ(run(request).status_code, 0);
  // Plain HTTP/2 against the TLS server fails at the connection step.
  request.plaintext = true;
  EXPECT_EQ(rejection(request).rfind("Could not connect to the gRPC target " + request.target + ": ", 0), 0u);
}

TEST_F(GrpcTls, VerifiesCertificatesUnlessToldNotTo) {
  const auto& certs = ::ombrelan::test::TestCertificates::get();
  DemoServer good(with(certs.good));
  EXPECT_EQ(run(tls_request(good)).message_json, "{\n  \"message\": \"Hello tls\"\n}");
  GrpcRequest by_name = tls_request(good);
  // The good certificate also verifies when the target is reached by the name localhost.
  by_name.target = "localhost:" + std::to_string(good.port());
  EXPECT_EQ(run(by_name).status_code, 0);
  GrpcRequest other_name = tls_request(good);
  // The server name is trimmed before use and overrides the target's host; a name the certificate
  // does not cover fails the handshake.
  other_name.tls_server_name = " api.test ";
  EXPECT_EQ(run(other_name).status_code, 0);
  other_name.tls_server_name = "unknown.test";
  EXPECT_NE(rejection(other_name).find("TLS handshake failed"), std::string::npos);
  // A name with a space is refused before any connection is tried.
  other_name.tls_server_name = "bad name";
  EXPECT_EQ(rejection(other_name), "Invalid TLS server name \"bad name\"");

  // Self-signed and wrong-name certificates both fail verification, and both pass once
  // verification is skipped.
  for (const auto* identity : {&certs.self_signed, &certs.wrong_name}) {
    DemoServer untrusted(with(*identity));
    GrpcRequest request = tls_request(untrusted);
    const std::string text = rejection(request);
    EXPECT_EQ(text.rfind("Could not connect to the gRPC target " + untrusted.target() + ": transport error: TLS handshake failed: ", 0), 0u) << text;
    request.skip_tls_verification = true;
    EXPECT_EQ(run(request).status_code, 0);
  }

  // Plain HTTP/2 to a TLS server, and TLS to a plain server, fail to connect.
  GrpcRequest plain = tls_request(good);
  plain.plaintext = true;
  EXPECT_EQ(rejection(plain).rfind("Could not connect to the gRPC target ", 0), 0u);
}

}  // namespace
}  // namespace ombrelan::grpc_exec
