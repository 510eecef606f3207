// execute_grpc's work beside two grpc++ clients, on one loopback demo server in one run (printed, never
// asserted). Every side opens a fresh channel per call, as the command does:
//  - ours reads the request from JSON (compiling the pasted schema each time, as the command must) and
//    writes the answer as pretty JSON (the command's result);
//  - the "JSON" peer decodes each answer into a dynamic message of a pool built once from the same
//    schema and prints it as pretty JSON with the same protobuf library: the same work, natively;
//  - the "binary" peer keeps its generated messages binary: the floor of the transport.
// Cases: small unary calls, a server stream of 20,000 messages, one unary answer of about 3 MiB, and
// a server that floods 1 KiB messages, read up to the 64 MiB bound of an answer (ours ends the call
// there; the peers cancel it there), with the peak resident memory of a process doing each side.
// Rounds alternate the three sides so that a busy machine weighs on each alike; the median counts.
//
// grpc_bench [ours|json|binary] [case]: run one side of one case only (for a profiler), then print the
// process's peak resident memory.

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_buffer_reader.h>
#include <grpcpp/impl/codegen/proto_buffer_writer.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/impl/codegen/sync_stream.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "demo/shop.grpc.pb.h"
#include "grpc_exec/demo_server.h"
#include "grpc_exec/execute.h"

namespace {

namespace pb = google::protobuf;
using Clock = std::chrono::steady_clock;
using namespace ombrelan::grpc_exec;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// This process's peak resident memory in MiB.
std::size_t own_peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) / 1024;
  }
  return 0;
}

// The peak resident memory, in MiB, of this program run again for one side of one case (the server
// and the libraries included, alike for every side).
std::size_t peak_mib(const std::string& side, std::size_t case_index) {
  const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe " + side + " " + std::to_string(case_index);
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return 0;
  std::size_t peak = 0;
  if (std::fscanf(child, "peak resident memory: %zu MiB", &peak) != 1) peak = 0;
  ::pclose(child);
  return peak;
}

double time_ms(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void fail(const char* side, const std::string& why) {
  std::fprintf(stderr, "%s call failed: %s\n", side, why.c_str());
  std::exit(1);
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
  bool streaming;
  std::string body;
  demo::shop::HelloRequest request;
  int rounds;
  std::size_t flood_bytes = 0;  // a flood: read this many message bytes, then stop
};

// Our side: the command's whole work.
std::size_t ours(const std::string& target, const std::string& schema, const Case& c) {
  GrpcRequest request;
  request.target = target;
  request.plaintext = true;
  request.service_name = "demo.shop.Greeter";
  request.method_name = c.method;
  request.body_json = c.body;
  request.service_definition = schema;
  auto result = execute(request);
  if (auto* error = std::get_if<std::string>(&result)) fail("our", *error);
  const GrpcResponse& response = std::get<GrpcResponse>(result);
  if (response.status_code != (c.flood_bytes != 0 ? 8 : 0)) fail("our", response.error_message);
  return response.message_json.size();
}

// The native client that prints JSON: a dynamic pool made once, raw byte buffers on the wire.
class JsonPeer {
 public:
  JsonPeer() {
    for (const char* name : {"google/protobuf/timestamp.proto", "demo/shop.proto"}) {
      pb::FileDescriptorProto file;
      pb::DescriptorPool::generated_pool()->FindFileByName(name)->CopyTo(&file);
      pool_.BuildFile(file);
    }
    reply_ = factory_.GetPrototype(pool_.FindMessageTypeByName("demo.shop.HelloReply"));
    options_.add_whitespace = true;
  }

  std::size_t call(const std::string& target, const Case& c) {
    auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::ByteBuffer request;
    bool own_buffer = false;
    if (!grpc::SerializationTraits<demo::shop::HelloRequest>::Serialize(c.request, &request, &own_buffer).ok()) {
      fail("JSON peer", "serialize");
    }
    const std::string path = "/demo.shop.Greeter/" + c.method;
    std::vector<std::string> texts;
    grpc::Status status;
    if (c.streaming) {
      grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING);
      std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
          grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel.get(), method, &context, request));
      grpc::ByteBuffer buffer;
      std::size_t received = 0;
      while (reader->Read(&buffer)) {
        received += buffer.Length();
        texts.push_back(print(buffer));
        if (c.flood_bytes != 0 && received >= c.flood_bytes) break;
      }
      if (c.flood_bytes != 0) {
        context.TryCancel();
        reader->Finish();
        return texts.size();
      }
      status = reader->Finish();
    } else {
      grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
      grpc::ByteBuffer buffer;
      status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(channel.get(), method, &context,
                                                                                     request, &buffer);
      if (status.ok()) texts.push_back(print(buffer));
    }
    if (!status.ok()) fail("JSON peer", status.error_message());
    if (!c.streaming) return texts.front().size();
    std::string all = "[";
    for (const auto& text : texts) all += text + ",";
    all.back() = ']';
    return all.size();
  }

 private:
  std::string print(grpc::ByteBuffer& buffer) {
    std::unique_ptr<pb::Message> message(reply_->New());
    grpc::ProtoBufferReader reader(&buffer);
    if (!message->ParseFromZeroCopyStream(&reader)) fail("JSON peer", "decode");
    std::string json;
    if (!pb::util::MessageToJsonString(*message, &json, options_).ok()) fail("JSON peer", "JSON");
    return json;
  }

  pb::DescriptorPool pool_;
  pb::DynamicMessageFactory factory_{&pool_};
  const pb::Message* reply_ = nullptr;
  pb::util::JsonPrintOptions options_;
};

// The native client that keeps its messages binary.
std::size_t binary(const std::string& target, const Case& c) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = demo::shop::Greeter::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Status status;
  demo::shop::HelloReply reply;
  std::size_t size = 0;
  if (c.streaming) {
    auto reader = stub->Count(&context, c.request);
    while (reader->Read(&reply)) {
      size += reply.ByteSizeLong();
      if (c.flood_bytes != 0 && size >= c.flood_bytes) break;
    }
    if (c.flood_bytes != 0) {
      context.TryCancel();
      reader->Finish();
      return size;
    }
    status = reader->Finish();
  } else {
    status = stub->SayHello(&context, c.request, &reply);
    size = reply.ByteSizeLong();
  }
  if (!status.ok()) fail("binary peer", status.error_message());
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  test::DemoServer server;
  const std::string target = server.target();
  const std::string schema = shop_proto();
  JsonPeer json_peer;

  std::vector<Case> cases;
  demo::shop::HelloRequest small;
  small.set_name("bench");
  cases.push_back({"unary, small", "SayHello", false, R"({"name":"bench"})", small, 200});
  demo::shop::HelloRequest stream;
  stream.set_name("item");
  stream.set_count(20000);
  cases.push_back({"server stream, 20000 messages", "Count", true, R"({"name":"item","count":20000})", stream, 15});
  demo::shop::HelloRequest big;
  big.set_name("big");
  big.set_count(3 * 1024 * 1024);
  cases.push_back({"unary, 3 MiB answer", "SayHello", false, R"({"name":"big","count":3145728})", big, 31});
  demo::shop::HelloRequest flood;
  flood.set_name("flood");
  flood.set_count(1024);
  cases.push_back({"flood of 1 KiB to 64 MiB", "Count", true, R"({"name":"flood","count":1024})", flood, 5,
                   max_answer_bytes});

  const std::vector<std::pair<std::string, std::function<std::size_t(const Case&)>>> sides{
      {"ours", [&](const Case& c) { return ours(target, schema, c); }},
      {"json", [&](const Case& c) { return json_peer.call(target, c); }},
      {"binary", [&](const Case& c) { return binary(target, c); }},
  };

  if (argc == 3) {  // one side of one case, for a profiler
    const Case& c = cases.at(std::stoul(argv[2]));
    for (const auto& [name, run] : sides) {
      if (name != argv[1]) continue;
      for (int i = 0; i < c.rounds; ++i) run(c);
    }
    std::printf("peak resident memory: %zu MiB\n", own_peak_mib());
    return 0;
  }

  std::printf("%-30s %13s %13s %13s %9s %9s\n", "case (median ms per call)", "execute_grpc", "grpc++ JSON",
              "grpc++ bin", "vs JSON", "vs bin");
  for (const auto& c : cases) {
    for (const auto& side : sides) side.second(c);  // warm-up
    std::vector<std::vector<double>> times(sides.size());
    for (int i = 0; i < c.rounds; ++i) {
      for (std::size_t s = 0; s < sides.size(); ++s) {
        // Rotate the order so that no side always runs right after another.
        const std::size_t k = (s + static_cast<std::size_t>(i)) % sides.size();
        times[k].push_back(time_ms([&] { sides[k].second(c); }));
      }
    }
    const double mine = median(times[0]), json = median(times[1]), bin = median(times[2]);
    std::printf("%-30s %13.3f %13.3f %13.3f %8.2fx %8.2fx\n", c.label.c_str(), mine, json, bin, mine / json,
                mine / bin);
    if (c.flood_bytes != 0) {
      std::printf("%-30s", "  peak resident memory (MiB)");
      for (const auto& side : sides) std::printf(" %13zu", peak_mib(side.first, static_cast<std::size_t>(&c - cases.data())));
      std::printf("\n");
    }
  }
  std::printf("(goal: execute_grpc within 1.0x of the grpc++ client that prints the same JSON)\n");
  return 0;
}
