// Calls against a grpc++ peer that answers as fast as the connection takes the messages: each call
// ends at its time limit, at a unary method's second message or at the answer's size bound, and what
// it holds meanwhile stays bounded.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "grpc_exec/demo_server.h"
#include "grpc_exec/execute.h"

namespace ombrelan::grpc_exec {
namespace {

std::string shop_proto() {
  std::ifstream in(std::string(OMBRELAN_TEST_SOURCE_DIR) + "/grpc_exec/proto/demo/shop.proto");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `from` replaced by `to` in `text`, from the first "message HelloReply" on.
std::string in_reply(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from, text.find("message HelloReply"));
  return text.replace(at, from.size(), to);
}

// A field of the status file of this process, in KiB.
std::size_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  ADD_FAILURE() << field << " not in /proc/self/status";
  return 0;
}

// How far the resident memory of this process (the peer included) rises above its level at the start.
class ResidentRise {
 public:
  ResidentRise() {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the high-water mark starts again from here
    reset.close();
    EXPECT_TRUE(reset) << "cannot reset the high-water mark of resident memory";
    start_ = status_kib("VmRSS");
  }
  std::size_t mib() const {
    const std::size_t peak = status_kib("VmHWM");
    return peak > start_ ? (peak - start_) / 1024 : 0;
  }

 private:
  std::size_t start_ = 0;
};

TEST(GrpcFlood, EveryCallEndsInTimeWithItsStatusAndABoundedHold) {
  test::DemoServer server;
  const std::string schema = shop_proto();
  const std::string not_one = "The server did not return exactly one response message";
  const std::string too_large = "The gRPC response is too large to show: its messages passed 64 MiB";
  const std::string timed_out = "The gRPC request timed out";
  // Each byte of a flood's blob read as a packed enum whose value 120 ('x') has a 200-letter name.
  const std::string wide_name(200, 'W');
  const std::string wide = in_reply(schema, "bytes blob = 5;", "repeated Wide blob = 5;") +
                           "enum Wide {\n  WIDE_UNSPECIFIED = 0;\n  " + wide_name + " = 120;\n}\n";
  struct Case {
    std::string label;
    std::string method;
    std::string schema;
    std::string body;
    std::uint64_t timeout_ms;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"a unary method meets a second message", "Count",
       in_reply(schema, "returns (stream HelloReply);", "returns (HelloReply);"), R"({"name":"flood","count":1024})",
       60000, 13, not_one},
      {"a server stream outlives its time limit", "Count", schema, R"({"name":"flood-names","count":340})", 1000, 4,
       timed_out},
      {"a bidirectional stream outlives its time limit", "Chat", schema, R"([{"name":"flood-names","count":340}])",
       1000, 4, timed_out},
      {"a server stream passes the size bound", "Count", schema, R"({"name":"flood","count":1024})", 600000, 8,
       too_large},
      {"a bidirectional stream passes the size bound", "Chat", schema, R"([{"name":"flood","count":65536}])", 600000,
       8, too_large},
      {"small messages whose JSON passes the size bound", "Count", wide, R"({"name":"flood","count":65536})", 600000,
       8, too_large},
  };
  for (const auto& c : cases) {
    GrpcRequest request;
    request.target = server.target();
    request.plaintext = true;
    request.service_name = "demo.shop.Greeter";
    request.method_name = c.method;
    request.body_json = c.body;
    request.service_definition = c.schema;
    request.timeout_ms = c.timeout_ms;
    const ResidentRise memory;
    const auto started = Clock::now();
    auto result = execute(request);
    const auto elapsed = Clock::now() - started;
    ASSERT_TRUE(std::holds_alternative<GrpcResponse>(result)) << c.label << ": " << std::get<std::string>(result);
    const GrpcResponse& response = std::get<GrpcResponse>(result);
    EXPECT_EQ(response.status_code, c.code) << c.label;
    EXPECT_EQ(response.error_message, c.message) << c.label;
    EXPECT_EQ(response.message_json, "") << c.label;
    // A liveness bound, not a speed figure: before, these calls ran on until memory ran out.
    EXPECT_LT(elapsed, std::chrono::milliseconds(c.timeout_ms) + std::chrono::seconds(30)) << c.label;
    EXPECT_LT(memory.mib(), 768u) << c.label;
    std::printf("%s: %lld ms, resident memory rose by %zu MiB\n", c.label.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                memory.mib());
  }
}

}  // namespace
}  // namespace ombrelan::grpc_exec
