#pragma once
// A grpc++ server of the demo shop service on loopback for the tests, plain or TLS, with the
// library's reflection service (older protocol version) and/or a scripted one of the current version.

#include "http_exec/peer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ombrelan::grpc_exec::test {

// What the scripted reflection service (current protocol version) serves; everything else is answered
// with an in-band NotFound error.
struct ReflectionScript {
  std::vector<std::string> services;
  std::map<std::string, std::vector<std::string>> files_by_symbol;  // serialized FileDescriptorProto
  std::map<std::string, std::vector<std::string>> files_by_name;
  bool stall = false;  // take every question and never answer it

  std::vector<std::string> asked() const;  // "list", "symbol:<s>", "file:<f>" in order
  void note(std::string question) const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

struct DemoServerOptions {
  std::string host = "127.0.0.1";  // or "[::1]"
  std::optional<::ombrelan::test::TlsIdentity> tls;
  bool library_reflection = true;
  std::shared_ptr<ReflectionScript> scripted_reflection;
};

// Its Count and Chat methods flood the client when asked to (a request named "flood" or "flood-names");
// Count sends one message a millisecond for "tick", and SayHello never answers "slow".
class DemoServer {
 public:
  explicit DemoServer(DemoServerOptions options = {});
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  int port() const { return port_; }
  std::string target() const { return host_ + ":" + std::to_string(port_); }
  // The metadata of each call the demo service received, in order.
  std::vector<std::multimap<std::string, std::string>> received() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::vector<std::shared_ptr<void>> keep_;
  std::string host_;
  int port_ = 0;
};

// A peer on 127.0.0.1 that takes connections one after another, sends its HTTP/2 settings on each
// and then nothing at all, reading until the client goes. With `reset_calls` it resets the connection
// instead, as soon as a call's head arrives.
class SilentPeer {
 public:
  explicit SilentPeer(bool reset_calls = false);
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A raw HTTP/2 peer on 127.0.0.1 for answers no real server gives: it takes one connection, waits for
// the whole request of stream 1 and answers with the scripted frames on that stream.
struct H2Frame {
  std::uint8_t type = 0;   // 0 DATA, 1 HEADERS, 3 RST_STREAM, 7 GOAWAY (sent on stream 0)
  std::uint8_t flags = 0;  // 1 END_STREAM, 4 END_HEADERS
  std::vector<std::pair<std::string, std::string>> headers;  // HEADERS: the fields, HPACK-encoded
  std::string payload;                                      // the bytes of any other frame
};
// A DATA payload holding one gRPC message (length-prefixed; `flag` 1 marks it compressed).
std::string grpc_frame(const std::string& message, std::uint8_t flag = 0);

class ScriptedH2Peer {
 public:
  explicit ScriptedH2Peer(std::vector<H2Frame> answer);
  ~ScriptedH2Peer();
  ScriptedH2Peer(const ScriptedH2Peer&) = delete;
  ScriptedH2Peer& operator=(const ScriptedH2Peer&) = delete;
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(int fd);
  std::vector<H2Frame> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The text of the demo shop service's .proto file.
std::string shop_proto();

// The serialized descriptor of a file of the test process's generated pool (e.g. "demo/shop.proto").
std::string generated_file(const std::string& name);

}  // namespace ombrelan::grpc_exec::test
