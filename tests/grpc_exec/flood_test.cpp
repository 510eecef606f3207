// Calls against a grpc++ peer that answers as fast as the connection takes the messages: each call
// ends at its time limit, at a unary method's second message or at the answer's size bound, and what
// it holds meanwhile stays bounded.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "grpc_exec/demo_server.h"
#include "grpc_exec/execute.h"

namespace ombrelan::grpc_exec {
namespace {

using test::shop_proto;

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

struct FloodCase {
  std::string label;
  std::string method;
  std::string schema;
  std::string body;
  std::uint64_t timeout_ms;
  int code;
  std::string message;
};

// Each case ends with its status and text, within its time limit and a wide margin, and the process's
// resident memory (the peer's included) stays far below what the flood would take.
void expect_bounded_ends(const std::vector<FloodCase>& cases) {
  test::DemoServer server;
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
    // A liveness bound, not a speed figure: a flood used to keep a call going until memory ran out.
    EXPECT_LT(elapsed, std::chrono::milliseconds(c.timeout_ms) + std::chrono::seconds(30)) << c.label;
    EXPECT_LT(memory.mib(), 768u) << c.label;
    std::printf("%s: %lld ms, resident memory rose by %zu MiB\n", c.label.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                memory.mib());
  }
}

const std::string not_one = "The server did not return exactly one response message";
const std::string too_large = "The gRPC response is too large to show: its messages passed 64 MiB";

// The peer's library also ends the call at the deadline, in its own words ("Deadline Exceeded"), but
// only behind the messages already queued: our limit has to come first, in ours.
TEST(GrpcFlood, TheTimeLimitAndAUnaryMethodsSecondMessageEndTheCall) {
  const std::string schema = shop_proto();
  const std::string timed_out = "The gRPC request timed out";
  expect_bounded_ends({
      {"a unary method meets a second message", "Count",
       in_reply(schema, "returns (stream HelloReply);", "returns (HelloReply);"), R"({"name":"flood","count":1024})",
       60000, 13, not_one},
      // One-letter names are slow to write as JSON: the size bound stays far off within the limit.
      {"a server stream outlives its time limit", "Count", schema, R"({"name":"flood-names","count":340})", 1000, 4,
       timed_out},
      {"a bidirectional stream outlives its time limit", "Chat", schema, R"([{"name":"flood-names","count":340}])",
       1000, 4, timed_out},
  });
}

TEST(GrpcFlood, AnAnswerEndsAtTheSizeBound) {
  const std::string schema = shop_proto();
  // Each byte of a flood's blob read as a packed enum whose value 120 ('x') has a 200-letter name:
  // 640 KiB of messages would make more than 128 MiB of JSON.
  const std::string wide = in_reply(schema, "bytes blob = 5;", "repeated Wide blob = 5;") +
                           "enum Wide {\n  WIDE_UNSPECIFIED = 0;\n  " + std::string(200, 'W') + " = 120;\n}\n";
  expect_bounded_ends({
      {"a server stream of 1 KiB messages", "Count", schema, R"({"name":"flood","count":1024})", 600000, 8, too_large},
      {"a bidirectional stream of 64 KiB messages", "Chat", schema, R"([{"name":"flood","count":65536}])", 600000, 8,
       too_large},
      {"small messages whose JSON passes the bound", "Count", wide, R"({"name":"flood","count":65536})", 600000, 8,
       too_large},
  });
}

}  // namespace
}  // namespace ombrelan::grpc_exec
