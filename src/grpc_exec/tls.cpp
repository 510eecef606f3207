/*
 * Runs TLS over a non-blocking socket through two memory BIOs. OpenSSL never touches the socket:
 * flush_tls sends whatever OpenSSL has written into out_, and fill_tls feeds the bytes of one recv
 * into in_. handshake sets up the SSL object and must succeed before write_all and read_some use
 * it; with no SSL object, both fall back to plain send and recv. Every wait is bounded by the
 * caller's deadline through wait_for. tls_config builds the client context: TLS 1.2 at least, ALPN
 * h2, and either peer verification against the system store or none.
 */
#include "grpc_exec/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace ombrelan::grpc_exec {
namespace {

std::string openssl_error() {
  std::string text;
  // Drains OpenSSL's error queue oldest first and joins the entries with ": "; an empty queue
  // gives a generic text.
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) text += ": ";
    text += buffer.data();
  }
  return text.empty() ? "unknown TLS error" : text;
}

}  // namespace

std::string Stream::handshake(SSL_CTX* ctx, const std::string& server_name, bool name_is_ip, bool verify,
                              Clock::time_point deadline) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return openssl_error();
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // If either allocation fails, both are freed, because SSL_set_bio has not yet taken ownership of
  // them.
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return openssl_error();
  }
  // From here on, ssl_ owns both BIOs; in_ and out_ are kept only to move bytes in and out.
  SSL_set_bio(ssl_, in, out);
  in_ = in;
  out_ = out;
  // SNI is sent only for names, because it does not carry IP addresses.
  if (!name_is_ip) SSL_set_tlsext_host_name(ssl_, server_name.c_str());
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // Wildcards match only a whole leftmost label, and the peer is checked against the given IP
    // address or host name.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = name_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
    if (set != 1) return openssl_error();
  }
  SSL_set_connect_state(ssl_);
  for (;;) {
    // The error queue is cleared before every step, so openssl_error reports only that step's
    // failure.
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    // Output is sent after every step, the last one included, because a step can both produce
    // records and then want more input.
    if (std::string error = flush_tls(deadline); !error.empty()) return error;
    if (rc == 1) return "";
    const int reason = SSL_get_error(ssl_, rc);
    // Any reason other than wanting more input ends the handshake. A failed certificate check is
    // reported with its verification reason rather than the bare OpenSSL error.
    if (reason != SSL_ERROR_WANT_READ) {
      const long result = SSL_get_verify_result(ssl_);
      if (verify && result != X509_V_OK) {
        return std::string("invalid peer certificate: ") + X509_verify_cert_error_string(result);
      }
      return openssl_error();
    }
    if (std::string error = fill_tls(deadline); !error.empty()) return error;
  }
}

std::string Stream::write_all(std::string_view data, Clock::time_point deadline) {
  if (ssl_ == nullptr) return send_all(data, deadline);
  while (!data.empty()) {
    ERR_clear_error();
    // Each call takes at most 1 MiB so that the length fits an int. The records pile up in out_
    // and are sent together once all of the data is encrypted.
    const int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
    if (n <= 0) return openssl_error();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return flush_tls(deadline);
}

std::optional<std::size_t> Stream::read_some(char* buffer, std::size_t size, Clock::time_point deadline,
                                             std::string& error) {
  if (ssl_ == nullptr) {
    for (;;) {
      const ssize_t n = ::recv(fd_.fd, buffer, size, 0);
      // A result of 0 means the peer closed the connection, and it is returned as a read of 0
      // bytes.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = os_error(errno);
        return std::nullopt;
      }
      if (error = wait_for(fd_.fd, POLLIN, deadline); !error.empty()) return std::nullopt;
    }
  }
  for (;;) {
    ERR_clear_error();
    // Reads are capped at 1 GiB so that the length fits an int.
    const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (n > 0) return static_cast<std::size_t>(n);
    const int reason = SSL_get_error(ssl_, n);
    // A close_notify from the peer is returned as a read of 0 bytes.
    if (reason == SSL_ERROR_ZERO_RETURN) return 0;
    if (reason != SSL_ERROR_WANT_READ) {
      error = openssl_error();
      return std::nullopt;
    }
    // Whatever TLS has queued for the peer is sent before waiting for more input. Once the socket
    // has reported its end, a read that still wants bytes returns 0.
    if (error = flush_tls(deadline); !error.empty()) return std::nullopt;
    if (at_eof_) return 0;
    if (error = fill_tls(deadline); !error.empty()) return std::nullopt;
  }
}

std::string Stream::send_all(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a send of 0 bytes falls through
    // to waiting.
    const ssize_t n = ::send(fd_.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
    if (std::string error = wait_for(fd_.fd, POLLOUT, deadline); !error.empty()) return error;
  }
  return "";
}

std::string Stream::flush_tls(Clock::time_point deadline) {
  std::array<char, 16384> chunk;
  // Sends out_ in 16 KiB chunks until it is empty.
  while (BIO_ctrl_pending(out_) > 0) {
    const int n = BIO_read(out_, chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) break;
    if (std::string error = send_all({chunk.data(), static_cast<std::size_t>(n)}, deadline); !error.empty()) {
      return error;
    }
  }
  return "";
}

std::string Stream::fill_tls(Clock::time_point deadline) {
  std::array<char, 16384> chunk;
  for (;;) {
    const ssize_t n = ::recv(fd_.fd, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      // There is one recv per call: whatever arrived is handed to OpenSSL, which asks again if it
      // needs more.
      BIO_write(in_, chunk.data(), static_cast<int>(n));
      return "";
    }
    if (n == 0) {
      at_eof_ = true;
      // With the end recorded, the memory BIO reports end of input instead of asking the caller to
      // retry.
      BIO_set_mem_eof_return(in_, 0);
      return "connection closed by the server";
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
    if (std::string error = wait_for(fd_.fd, POLLIN, deadline); !error.empty()) return error;
  }
}

std::variant<SslCtx, std::string> tls_config(bool skip_verification) {
  SslCtx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return "Could not load the system certificates: " + openssl_error();
  // Versions below TLS 1.2 are refused.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (skip_verification) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    ERR_clear_error();
    // Verification uses the system's default certificate locations.
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return "Could not load the system certificates: " + openssl_error();
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  // The ALPN list is in wire form: a length byte, then "h2".
  static constexpr unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn);
  return ctx;
}

}  // namespace ombrelan::grpc_exec
