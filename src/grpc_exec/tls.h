#pragma once
// TLS for the channel: the byte stream over a socket, plain or through TLS, and the client
// configuration.

#include "grpc_exec/socket.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrelan::grpc_exec {

// A byte stream over a non-blocking socket, optionally through TLS. TLS runs over memory buffers so
// that every socket write goes through send(MSG_NOSIGNAL).
class Stream {
 public:
  explicit Stream(Fd fd) : fd_(std::move(fd)) {}
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int fd() const { return fd_.fd; }

  // The TLS client handshake. "" on success, else the reason.
  std::string handshake(SSL_CTX* ctx, const std::string& server_name, bool name_is_ip, bool verify,
                        Clock::time_point deadline);

  // Writes all of `data`. "" on success, else the reason.
  std::string write_all(std::string_view data, Clock::time_point deadline);

  // Reads some bytes into `buffer`: their number, 0 at the end of the stream, or nullopt with `error`
  // set ("timed out" when the deadline passed).
  std::optional<std::size_t> read_some(char* buffer, std::size_t size, Clock::time_point deadline,
                                       std::string& error);

  // True when bytes are waiting to be read without touching the socket.
  bool has_buffered() const { return ssl_ != nullptr && (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_) > 0); }

 private:
  std::string send_all(std::string_view data, Clock::time_point deadline);

  // Sends what TLS has written to its output buffer.
  std::string flush_tls(Clock::time_point deadline);

  // Moves bytes from the socket into TLS's input buffer; waits for at least some.
  std::string fill_tls(Clock::time_point deadline);

  Fd fd_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool at_eof_ = false;
};

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// The client TLS configuration: default protocol versions, the system's certificates or none
// checked, no client certificate, ALPN "h2" only.
std::variant<SslCtx, std::string> tls_config(bool skip_verification);

}  // namespace ombrelan::grpc_exec
