// Calls and inspections that end because their time limit passed say so, whichever layer notices it
// first (a socket wait, the loop of the call, the peer answering its own deadline); a connection the
// peer really drops, and a status read before the limit, keep their own words. (Servers of other
// makers ending with their own status near the limit: web/src/grpc/deadline.host.test.ts.)

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <thread>

#include "grpc_exec/demo_server.h"
#include "grpc_exec/execute.h"
#include "grpc_exec/inspect.h"

namespace ombrelan::grpc_exec {
namespace {

using test::shop_proto;

GrpcRequest call_to(const std::string& target, const std::string& method, const std::string& body,
                    std::uint64_t timeout_ms) {
  GrpcRequest request;
  request.target = target;
  request.plaintext = true;
  request.service_name = "demo.shop.Greeter";
  request.method_name = method;
  request.body_json = body;
  request.service_definition = shop_proto();
  request.timeout_ms = timeout_ms;
  return request;
}

ReflectionRequest inspection_of(const std::string& target, std::uint64_t timeout_ms) {
  ReflectionRequest request;
  request.target = target;
  request.plaintext = true;
  request.timeout_ms = timeout_ms;
  return request;
}

// How a call ended, in one line.
std::string outcome(const std::variant<GrpcResponse, std::string>& result) {
  if (const auto* error = std::get_if<std::string>(&result)) return "rejected: " + *error;
  const GrpcResponse& response = std::get<GrpcResponse>(result);
  std::string line = std::to_string(response.status_code) + " " + response.status + " \"" + response.error_message + "\"";
  if (!response.metadata.empty() || !response.trailers.empty() || !response.message_json.empty()) {
    line += " with metadata, trailers or messages";
  }
  return line;
}

std::string outcome(const std::variant<ReflectionResponse, std::string>& result) {
  if (const auto* error = std::get_if<std::string>(&result)) return *error;
  return "inspected";
}

const std::string call_timed_out = "4 DeadlineExceeded \"The gRPC request timed out\"";

// At the shortest limits the connection itself may not be made in time: that is the connect
// time-out's own text, which a call reports as a rejection.
bool connect_timed_out(const std::string& line, const std::string& target) {
  const std::string prefix = "rejected: Could not connect to the gRPC target " + target + ": transport error: ";
  const std::string suffix = "timed out";
  return line.rfind(prefix, 0) == 0 && line.size() >= prefix.size() + suffix.size() &&
         line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every limit, many times over at the shortest ones, where the races are.
const std::vector<std::pair<std::uint64_t, int>> limits_and_runs{{2, 40}, {5, 40}, {50, 10}, {200, 4}, {1000, 2}};

// Runs `attempt` for every limit and expects each outcome to be the limit's; the others are listed
// with their counts.
template <typename Attempt, typename Accept>
void expect_every_run_ends_at_its_limit(const std::string& label, Attempt attempt, Accept accept) {
  for (const auto& [limit, runs] : limits_and_runs) {
    std::map<std::string, int> seen;
    for (int run = 0; run < runs; ++run) ++seen[attempt(limit)];
    std::string wrong;
    for (const auto& [line, count] : seen) {
      std::printf("%s, %llu ms: %d x %s\n", label.c_str(), static_cast<unsigned long long>(limit), count, line.c_str());
      if (!accept(line)) wrong += "\n  " + std::to_string(count) + " x " + line;
    }
    EXPECT_TRUE(wrong.empty()) << label << " with a limit of " << limit << " ms ended otherwise:" << wrong;
  }
}

// grpc++ ends a call at the deadline it was sent, in its own words, counting from a clock it reads
// in whole milliseconds and keeps for a while: now and then (about once in 40 calls of 2 or 5 ms on a
// busy machine) its status arrives before our limit has passed, and then it is the server's status.
const std::string server_deadline = "4 DeadlineExceeded \"Deadline Exceeded\"";

TEST(GrpcTimeLimit, CallsEndedByTheirLimitSaySo) {
  test::DemoServer server;
  test::SilentPeer silent;
  struct Peer {
    std::string label;
    std::string target;
    std::string method;
    std::string body;
    bool counts_the_deadline;
  };
  for (const Peer& peer : std::vector<Peer>{
           {"a server stream of one message a millisecond", server.target(), "Count", R"({"name":"tick"})", true},
           {"a unary call the server never answers", server.target(), "SayHello", R"({"name":"slow"})", true},
           {"a unary call on a connection that stays silent", silent.target(), "SayHello", "", false},
       }) {
    expect_every_run_ends_at_its_limit(
        peer.label,
        [&](std::uint64_t limit) { return outcome(execute(call_to(peer.target, peer.method, peer.body, limit))); },
        [&](const std::string& line) {
          return line == call_timed_out || connect_timed_out(line, peer.target) ||
                 (peer.counts_the_deadline && line.rfind(server_deadline, 0) == 0);
        });
  }
}

TEST(GrpcTimeLimit, InspectionsEndedByTheirLimitSaySo) {
  auto script = std::make_shared<test::ReflectionScript>();
  script->stall = true;
  test::DemoServerOptions options;
  options.scripted_reflection = script;
  test::DemoServer stalling(options);
  test::SilentPeer silent;
  for (const auto& [label, target] : std::vector<std::pair<std::string, std::string>>{
           {"a reflection service that never answers", stalling.target()},
           {"a connection that stays silent", silent.target()},
       }) {
    expect_every_run_ends_at_its_limit(
        label, [&](std::uint64_t limit) { return outcome(inspect(inspection_of(target, limit))); },
        [](const std::string& line) { return line == "gRPC reflection timed out"; });
  }
}

// What the server sent is the server's when it was read before the limit, even when going through it
// (here a slow taker of the message that came with the status) ends after the limit.
TEST(GrpcTimeLimit, AStatusReadBeforeTheLimitIsTheServersThoughTakenInAfterIt) {
  const test::H2Frame head{1, 4, {{":status", "200"}, {"content-type", "application/grpc"}, {"x-why", "header"}}, ""};
  const test::H2Frame message{0, 0, {}, test::grpc_frame("")};
  const test::H2Frame trailers{1, 5, {{"grpc-status", "4"}, {"grpc-message", "backend slow"}, {"x-why", "trailer"}}, ""};
  test::ScriptedH2Peer peer({head, message, trailers});  // the three frames in one write
  auto connected = connect(ConnectOptions{peer.target(), true, false, "", std::chrono::milliseconds(30000)});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Channel>>(connected)) << std::get<std::string>(connected);
  Channel& channel = *std::get<std::unique_ptr<Channel>>(connected);

  CallSetup setup;
  setup.path = "/demo.shop.Greeter/SayHello";
  setup.messages = {""};
  setup.timeout_ms = 30000;
  setup.expires = Clock::now() + std::chrono::seconds(30);
  // The limit passes while the message is taken in, after the read that brought the whole answer.
  setup.on_message = [&](std::string&&) -> std::optional<Status> {
    setup.expires = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return std::nullopt;
  };
  const CallResult result = channel.call(setup);
  EXPECT_FALSE(result.expired);
  EXPECT_EQ(result.status.code, code::deadline_exceeded);
  EXPECT_EQ(result.status.message, "backend slow");
  EXPECT_EQ(result.head, (Metadata{{"content-type", "application/grpc"}, {"x-why", "header"}}));
  EXPECT_EQ(result.trailers, (Metadata{{"grpc-status", "4"}, {"grpc-message", "backend slow"}, {"x-why", "trailer"}}));
}

TEST(GrpcTimeLimit, AConnectionResetByThePeerKeepsItsOwnWords) {
  test::SilentPeer resetting(/*reset_calls=*/true);
  for (int run = 0; run < 5; ++run) {
    const std::string call = outcome(execute(call_to(resetting.target(), "SayHello", "", 30000)));
    EXPECT_EQ(call.rfind("14 Unavailable \"transport error: ", 0), 0u) << call;
    EXPECT_EQ(call.find("timed out"), std::string::npos) << call;

    const std::string inspection = outcome(inspect(inspection_of(resetting.target(), 30000)));
    EXPECT_EQ(inspection.rfind("gRPC reflection failed: transport error: ", 0), 0u) << inspection;
    EXPECT_EQ(inspection.find("timed out"), std::string::npos) << inspection;
  }
}

}  // namespace
}  // namespace ombrelan::grpc_exec
