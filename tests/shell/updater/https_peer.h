#pragma once

// A small HTTPS server on 127.0.0.1 for tests: a certificate authority and a server certificate for
// 127.0.0.1 and localhost are made at start with the `openssl` tool; answers are fixed per path.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/updater/signing_keys.h"

namespace ombrelan::test {

struct PeerResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpsPeer {
 public:
  HttpsPeer();
  ~HttpsPeer();
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  void set(const std::string& path, PeerResponse response);
  std::string url(const std::string& path) const;
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  int port() const { return port_; }
  int hits(const std::string& path) const;

 private:
  void serve();
  void answer(int client);

  TempDir dir_;
  int listener_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  void* context_ = nullptr;  // SSL_CTX
  mutable std::mutex mutex_;
  std::map<std::string, PeerResponse> responses_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

}  // namespace ombrelan::test
