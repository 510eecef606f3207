/*
 * Test fixtures for a gRPC client: an in-process server whose Greeter service picks its behaviour
 * from the request's name, an optional reflection service that answers from a script and logs each
 * question, and two raw TCP peers that speak just enough HTTP/2 to send scripted frames or stay
 * silent. DemoServer and Greeter share a State whose mutex guards the client metadata recorded per
 * call. The raw peers bind a loopback port, serve on a background thread, and shut their listener
 * in the destructor so a blocked accept returns and the thread can be joined. Small helpers build
 * HTTP/2 frames and gRPC length-prefixed messages, and load the shop proto as text or as its
 * generated descriptor.
 */
#include "grpc_exec/demo_server.h"

#include "demo/shop.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace ombrelan::grpc_exec::test {
namespace {

namespace shop = demo::shop;
namespace refl = grpc::reflection::v1;

// Reads the whole file as text; used for the TLS key and certificate and for the proto source.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The library's reflection plugin registers itself for every server; this takes it out again.
class WithoutReflection : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments*) override {}
  // Matches the plugin by name, so it only takes effect when set on the builder before
  // BuildAndStart.
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    std::erase_if(*plugins, [](const auto& plugin) { return plugin->name() == "proto_server_reflection"; });
  }
};

}  // namespace

// Owned by a shared_ptr so Greeter can hold a reference to it; it also owns the server so the
// destructor can shut it down.
struct DemoServer::State {
  std::mutex mutex;
  // One entry per handled call, in the order note ran; a multimap because a metadata key may
  // repeat.
  std::vector<std::multimap<std::string, std::string>> received;
  std::unique_ptr<grpc::Server> server;
};

namespace {

// Answers as fast as the connection takes them, until the client goes (or two minutes pass): each
// reply carries `count` bytes of blob ("flood") or `count` one-letter names ("flood-names", costly to
// write as JSON). True when the request asked for it.
template <typename Writer>
bool flood(grpc::ServerContext& context, const shop::HelloRequest& request, Writer& writer) {
  if (request.name() != "flood" && request.name() != "flood-names") return false;
  shop::HelloReply reply;
  // The count is clamped to 0..1048576: a count of -5 sends empty replies, and 5,000,000 sends
  // replies of 1,048,576 items.
  const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(request.count(), 0, 1 << 20));
  if (request.name() == "flood") {
    reply.set_blob(std::string(count, 'x'));
  } else {
    for (std::size_t i = 0; i < count; ++i) reply.add_names("x");
  }
  const auto stop = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The same reply is resent each time; a false Write means the stream has broken and ends the
  // loop.
  while (!context.IsCancelled() && std::chrono::steady_clock::now() < stop && writer.Write(reply)) {
  }
  return true;
}

// Every handler first records the client metadata through note, then chooses its behaviour by the
// request's name.
class Greeter final : public shop::Greeter::Service {
 public:
  explicit Greeter(DemoServer::State& state) : state_(state) {}

  grpc::Status SayHello(grpc::ServerContext* context, const shop::HelloRequest* request,
                        shop::HelloReply* reply) override {
    note(*context);
    // Metadata is added before any branch, so the error, slow and normal replies all carry it.
    context->AddInitialMetadata("x-served-by", "demo");
    // The key ends in "-bin", so gRPC carries these two raw bytes as binary metadata.
    context->AddInitialMetadata("trace-bin", std::string("\x01\x02", 2));
    context->AddTrailingMetadata("x-trailer", "done");
    const std::string& name = request->name();
    if (name == "error") return {grpc::StatusCode::INVALID_ARGUMENT, "bad name"};
    if (name == "slow") {
      while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return grpc::Status::CANCELLED;
    }
    if (name == "big") {
      // A blob of `count` 'x' bytes: a count of 3 gives "xxx".
      reply->set_blob(std::string(static_cast<std::size_t>(request->count()), 'x'));
      return grpc::Status::OK;
    }
    if (name == "badutf8") {
      // Two bytes that are not valid UTF-8.
      reply->set_blob("\xff\xfe");
      return grpc::Status::OK;
    }
    reply->set_message("Hello " + name);
    reply->set_total(request->count());
    reply->set_color(request->color());
    // The timestamp's seconds appear as a names entry only when the request set `at`.
    if (request->has_at()) reply->add_names(std::to_string(request->at().seconds()));
    return grpc::Status::OK;
  }

  grpc::Status Count(grpc::ServerContext* context, const shop::HelloRequest* request,
                     grpc::ServerWriter<shop::HelloReply>* writer) override {
    note(*context);
    if (flood(*context, *request, *writer)) return grpc::Status::OK;
    if (request->name() == "tick") {  // one message a millisecond until the call ends
      shop::HelloReply reply;
      reply.set_message("tick");
      while (!context->IsCancelled() && writer->Write(reply)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return grpc::Status::OK;
    }
    // Sends `count` replies: name "a" with count 2 gives "a 0" (total 0) then "a 1" (total 1); a
    // count of zero or less sends none.
    for (std::int64_t i = 0; i < request->count(); ++i) {
      shop::HelloReply reply;
      reply.set_message(request->name() + " " + std::to_string(i));
      reply.set_total(i);
      writer->Write(reply);
    }
    // "fail" still streams its messages first, so the client sees data, then a NOT_FOUND status
    // with an extra trailer.
    if (request->name() == "fail") {
      context->AddTrailingMetadata("x-why", "failed");
      return {grpc::StatusCode::NOT_FOUND, "gone"};
    }
    return grpc::Status::OK;
  }

  grpc::Status Collect(grpc::ServerContext* context, grpc::ServerReader<shop::HelloRequest>* reader,
                       shop::HelloReply* reply) override {
    note(*context);
    shop::HelloRequest request;
    std::int64_t total = 0;
    // Each message's name is appended in arrival order; an empty stream replies with no names and
    // total 0.
    while (reader->Read(&request)) {
      reply->add_names(request.name());
      ++total;
    }
    reply->set_total(total);
    return grpc::Status::OK;
  }

  grpc::Status Chat(grpc::ServerContext* context,
                    grpc::ServerReaderWriter<shop::HelloReply, shop::HelloRequest>* stream) override {
    note(*context);
    shop::HelloRequest request;
    while (stream->Read(&request)) {
      // A flood request takes over the stream and ends the call with OK; nothing after it is read
      // or echoed.
      if (flood(*context, request, *stream)) return grpc::Status::OK;
      shop::HelloReply reply;
      reply.set_message("echo " + request.name());
      stream->Write(reply);
    }
    return grpc::Status::OK;
  }

 private:
  void note(const grpc::ServerContext& context) {
    std::multimap<std::string, std::string> metadata;
    for (const auto& [key, value] : context.client_metadata()) {
      // The metadata views are copied into owned strings so the record stays valid after the call
      // ends.
      metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    std::lock_guard lock(state_.mutex);
    state_.received.push_back(std::move(metadata));
  }

  DemoServer::State& state_;
};

// Answers each reflection request on the stream with exactly one response built from the script,
// logging the question first.
class ScriptedReflection final : public refl::ServerReflection::Service {
 public:
  explicit ScriptedReflection(std::shared_ptr<ReflectionScript> script) : script_(std::move(script)) {}

  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<refl::ServerReflectionResponse, refl::ServerReflectionRequest>* stream) override {
    refl::ServerReflectionRequest request;
    while (stream->Read(&request)) {
      // The stall flag is checked per request: the log gets "stalled" and the call never answers
      // until it is cancelled.
      if (script_->stall) {
        script_->note("stalled");
        while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return grpc::Status::CANCELLED;
      }
      refl::ServerReflectionResponse response;
      // Stays null for unknown symbols or file names and for request kinds not handled here.
      const std::vector<std::string>* files = nullptr;
      if (request.has_list_services()) {
        script_->note("list");
        for (const auto& name : script_->services) response.mutable_list_services_response()->add_service()->set_name(name);
      } else if (request.has_file_containing_symbol()) {
        script_->note("symbol:" + request.file_containing_symbol());
        const auto found = script_->files_by_symbol.find(request.file_containing_symbol());
        if (found != script_->files_by_symbol.end()) files = &found->second;
      } else if (request.has_file_by_filename()) {
        script_->note("file:" + request.file_by_filename());
        const auto found = script_->files_by_name.find(request.file_by_filename());
        if (found != script_->files_by_name.end()) files = &found->second;
      }
      if (files != nullptr) {
        for (const auto& file : *files) response.mutable_file_descriptor_response()->add_file_descriptor_proto(file);
      } else if (!request.has_list_services()) {
        response.mutable_error_response()->set_error_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
        response.mutable_error_response()->set_error_message("not found");
      }
      stream->Write(response);
    }
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<ReflectionScript> script_;
};

}  // namespace

// Returns a copy under the lock, so the caller can read it while the reflection thread keeps
// logging.
std::vector<std::string> ReflectionScript::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

void ReflectionScript::note(std::string question) const {
  std::lock_guard lock(mutex_);
  asked_.push_back(std::move(question));
}

DemoServer::DemoServer(DemoServerOptions options) : state_(std::make_shared<State>()) {
  auto greeter = std::make_shared<Greeter>(*state_);
  std::shared_ptr<ScriptedReflection> scripted;
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (options.tls) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({read_file(options.tls->key_file), read_file(options.tls->cert_file)});
    credentials = grpc::SslServerCredentials(ssl);
  }
  host_ = options.host;
  // Port 0 lets the system choose; BuildAndStart writes the chosen port into port_.
  builder.AddListeningPort(host_ + ":0", credentials, &port_);
  builder.RegisterService(greeter.get());
  if (options.scripted_reflection) {
    scripted = std::make_shared<ScriptedReflection>(options.scripted_reflection);
    builder.RegisterService(scripted.get());
  }
  // Registers the library's reflection plugin; WithoutReflection strips it again from this builder
  // when library_reflection is off.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  if (!options.library_reflection) builder.SetOption(std::make_unique<WithoutReflection>());
  state_->server = builder.BuildAndStart();
  // The services live as long as the server: keep them with the state.
  keep_.push_back(greeter);
  if (scripted) keep_.push_back(scripted);
}

DemoServer::~DemoServer() {
  // After a 200 ms grace period the remaining calls are cancelled, which is what ends the slow,
  // tick and flood loops that wait on IsCancelled.
  state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  state_->server->Wait();
  state_->server.reset();
}

std::vector<std::multimap<std::string, std::string>> DemoServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

namespace {

int loopback_listener(int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
  ::listen(listener, 8);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

bool read_exactly(int fd, char* out, std::size_t size) {
  // recv may return fewer bytes than asked, so it loops; false on end of stream or error.
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one frame: false when the connection ends first.
struct ReadFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
};
// The 9-byte header holds a 24-bit length, type, flags and a 31-bit stream id: bytes 00 00 05 01
// 04 00 00 00 01 are a 5-byte HEADERS frame with END_HEADERS on stream 1. The payload is read and
// discarded.
bool read_frame(int fd, ReadFrame& frame) {
  char head[9];
  if (!read_exactly(fd, head, sizeof head)) return false;
  const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
  const std::size_t size = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  frame.type = static_cast<std::uint8_t>(byte(3));
  frame.flags = static_cast<std::uint8_t>(byte(4));
  frame.stream = ((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7FFFFFFF;
  std::string payload(size, '\0');
  return read_exactly(fd, payload.data(), size);
}

// Builds the same 9-byte header around the payload; only the low 24 bits of the size are written.
std::string frame_bytes(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out;
  const auto size = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(size >> 16);
  out += static_cast<char>(size >> 8);
  out += static_cast<char>(size);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xFF);
  return out + payload;
}

}  // namespace

// One flag byte, then a 4-byte big-endian length: "hi" with flag 0 becomes 00 00 00 00 02 'h' 'i'.
std::string grpc_frame(const std::string& message, std::uint8_t flag) {
  std::string out(1, static_cast<char>(flag));
  const auto size = static_cast<std::uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  return out + message;
}

ScriptedH2Peer::ScriptedH2Peer(std::vector<H2Frame> answer) : answer_(std::move(answer)) {
  listener_ = loopback_listener(port_);
  // Accepts a single connection, serves it, then the thread ends.
  thread_ = std::thread([this] {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    serve(fd);
    ::close(fd);
  });
}

ScriptedH2Peer::~ScriptedH2Peer() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

void ScriptedH2Peer::serve(int fd) {
  std::string preface(24, '\0');
  // The 24 bytes are the client's connection preface; an empty SETTINGS frame (type 4) follows.
  if (!read_exactly(fd, preface.data(), preface.size())) return;
  const std::string settings = frame_bytes(4, 0, 0, "");
  (void)::send(fd, settings.data(), settings.size(), MSG_NOSIGNAL);
  // Read frames until stream 1 has ended its side.
  for (ReadFrame frame; !(frame.stream == 1 && (frame.flags & 1) != 0);) {
    if (!read_frame(fd, frame)) return;
  }
  nghttp2_hd_deflater* deflater = nullptr;
  // One HPACK encoder with a 4096-byte table serves every HEADERS frame, so later header blocks
  // can refer to entries made by earlier ones and frame order matters.
  nghttp2_hd_deflate_new(&deflater, 4096);
  std::string out;
  for (auto& frame : answer_) {
    std::string payload = frame.payload;
    // HEADERS frames (type 1) have their payload replaced by the encoded header list; an encoding
    // failure gives an empty block.
    if (frame.type == 1) {
      std::vector<nghttp2_nv> fields;
      for (auto& [name, value] : frame.headers) {
        fields.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
      }
      std::string block(nghttp2_hd_deflate_bound(deflater, fields.data(), fields.size()), '\0');
      const ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(block.data()), block.size(),
                                              fields.data(), fields.size());
      block.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
      payload = block;
    }
    // GOAWAY (type 7) goes on stream 0 and every other frame on stream 1; all frames go out in one
    // send.
    out += frame_bytes(frame.type, frame.flags, frame.type == 7 ? 0 : 1, payload);
  }
  nghttp2_hd_deflate_del(deflater);
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  char sink[4096];
  // Drains until the client closes, so the connection is not closed from this side first.
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

// Accepts connections one after another and sends each an empty SETTINGS frame, then never answers
// a call.
SilentPeer::SilentPeer(bool reset_calls) {
  listener_ = loopback_listener(port_);
  thread_ = std::thread([this, reset_calls] {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const std::string settings = frame_bytes(4, 0, 0, "");
      (void)::send(fd, settings.data(), settings.size(), MSG_NOSIGNAL);
      std::string preface(24, '\0');
      if (reset_calls && read_exactly(fd, preface.data(), preface.size())) {
        // The frame starts with type 0 so the loop runs; it stops at the first HEADERS frame or
        // when the connection ends.
        for (ReadFrame frame; frame.type != 1;) {  // up to a call's HEADERS
          if (!read_frame(fd, frame)) break;
        }
        const linger abort{1, 0};  // closing now sends a TCP reset
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      } else {
        // Without reset_calls, or when the preface never arrives, it just drains until the client
        // closes.
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
      }
      ::close(fd);
    }
  });
}

SilentPeer::~SilentPeer() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

// The source directory comes from the OMBRELAN_TEST_SOURCE_DIR build definition.
std::string shop_proto() { return read_file(std::string(OMBRELAN_TEST_SOURCE_DIR) + "/grpc_exec/proto/demo/shop.proto"); }

std::string generated_file(const std::string& name) {
  (void)shop::HelloRequest::descriptor();
  google::protobuf::FileDescriptorProto proto;
  google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name)->CopyTo(&proto);
  return proto.SerializeAsString();
}

}  // namespace ombrelan::grpc_exec::test
