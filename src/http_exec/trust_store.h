#pragma once
// The system's trust store (the CA certificates curl would read for each call), read once for all
// HTTPS calls of a program, on a thread of its own the first time a call needs it, and shared by the
// calls' TLS contexts: a call neither reads nor parses the bundle, and never on its event loop, where
// no time limit could end it.
//
// The program owns one for as long as calls run (lib::AppHandle::trust_store).

#include <openssl/x509_vfy.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrelan::http_exec {

class TrustStore {
 public:
  // `file`: a PEM file of certificates to trust in place of the system's (tests bring their own CA).
  explicit TrustStore(std::string file = {}) : file_(std::move(file)) {}
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Waits, holding no thread, until the store has been read (reading it first, once), or until
  // `deadline`: the store, or null when the deadline came first or there is none to read (the call
  // then has curl read the system's as it would). Runs on the caller's executor.
  asio::awaitable<X509_STORE*> get(std::chrono::steady_clock::time_point deadline);

  // Makes a TLS context of `easy` (curl, OpenSSL) verify against `store` rather than read one.
  static void use(void* easy, X509_STORE* store);

 private:
  void read();

  const std::string file_;
  std::mutex mutex_;
  bool started_ = false;
  bool read_ = false;
  X509_STORE* store_ = nullptr;
  std::vector<std::function<void()>> waiting_;  // called once it has been read
  std::thread reader_;
};

}  // namespace ombrelan::http_exec
