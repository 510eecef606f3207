// execute_grpc's work beside a grpc++ client, on one loopback demo server in one run (printed, never
// asserted). Each side opens a fresh channel per call, as the command does:
//  - small unary calls (ours also compiles the pasted schema each time, as the command must);
//  - a server stream of many messages;
//  - one large unary answer (about 3 MiB).
// Ours also reads the request from JSON and writes the answer as pretty JSON (the command's result);
// the grpc++ client keeps its messages binary.

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "demo/shop.grpc.pb.h"
#include "grpc_exec/demo_server.h"
#include "grpc_exec/execute.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ombrelan::grpc_exec;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double time_ms(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string shop_proto() {
  std::ifstream in(std::string(OMBRELAN_TEST_SOURCE_DIR) + "/grpc_exec/proto/demo/shop.proto");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Case {
  std::string label;
  std::string method;
  std::string body;
  demo::shop::HelloRequest request;
  int rounds;
};

void ours(const std::string& target, const Case& c) {
  GrpcRequest request;
  request.target = target;
  request.plaintext = true;
  request.service_name = "demo.shop.Greeter";
  request.method_name = c.method;
  request.body_json = c.body;
  request.service_definition = shop_proto();
  auto result = execute(request);
  if (!std::holds_alternative<GrpcResponse>(result) || std::get<GrpcResponse>(result).status_code != 0) {
    std::fprintf(stderr, "our call failed\n");
    std::exit(1);
  }
}

void theirs(const std::string& target, const Case& c) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = demo::shop::Greeter::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Status status;
  demo::shop::HelloReply reply;
  if (c.method == "Count") {
    auto reader = stub->Count(&context, c.request);
    while (reader->Read(&reply)) {
    }
    status = reader->Finish();
  } else {
    context.set_wait_for_ready(false);
    status = stub->SayHello(&context, c.request, &reply);
  }
  if (!status.ok()) {
    std::fprintf(stderr, "grpc++ call failed: %s\n", status.error_message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  test::DemoServer server;
  const std::string target = server.target();

  std::vector<Case> cases;
  demo::shop::HelloRequest small;
  small.set_name("bench");
  cases.push_back({"unary, small", "SayHello", R"({"name":"bench"})", small, 200});
  demo::shop::HelloRequest stream;
  stream.set_name("item");
  stream.set_count(20000);
  cases.push_back({"server stream, 20000 messages", "Count", R"({"name":"item","count":20000})", stream, 10});
  demo::shop::HelloRequest big;
  big.set_name("big");
  big.set_count(3 * 1024 * 1024);
  cases.push_back({"unary, 3 MiB answer", "SayHello", R"({"name":"big","count":3145728})", big, 20});

  std::printf("%-32s %14s %14s %8s\n", "case (median ms per call)", "execute_grpc", "grpc++", "ratio");
  for (const auto& c : cases) {
    ours(target, c);  // warm-up of both sides
    theirs(target, c);
    std::vector<double> mine, peer;
    for (int i = 0; i < c.rounds; ++i) {
      mine.push_back(time_ms([&] { ours(target, c); }));
      peer.push_back(time_ms([&] { theirs(target, c); }));
    }
    const double a = median(mine), b = median(peer);
    std::printf("%-32s %14.3f %14.3f %8.2f\n", c.label.c_str(), a, b, a / b);
  }
  return 0;
}
