#include "grpc_exec/channel.h"

#include "common/percent.h"
#include "common/quote.h"
#include "grpc_exec/text.h"
#include "lib/runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace ombrelan::grpc_exec {
namespace {

using std::chrono::milliseconds;

// The largest response head or trailer block a call accepts.
constexpr std::size_t max_metadata_bytes = 1024 * 1024;
// Flow-control windows we offer the server.
constexpr std::int32_t stream_window = 16 * 1024 * 1024;
constexpr std::int32_t connection_window = 64 * 1024 * 1024;

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::string openssl_error() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) text += ": ";
    text += buffer.data();
  }
  return text.empty() ? "unknown TLS error" : text;
}

// Waits until `fd` is ready for `events` or the deadline passes. "" when ready, else the reason.
std::string wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "timed out";
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60000)));
    if (n > 0) return "";
    if (n < 0 && errno != EINTR) return os_error(errno);
  }
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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
                        Clock::time_point deadline) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) return openssl_error();
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      return openssl_error();
    }
    SSL_set_bio(ssl_, in, out);
    in_ = in;
    out_ = out;
    if (!name_is_ip) SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    if (verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const int set = name_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str())
                                 : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
      if (set != 1) return openssl_error();
    }
    SSL_set_connect_state(ssl_);
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_do_handshake(ssl_);
      if (std::string error = flush_tls(deadline); !error.empty()) return error;
      if (rc == 1) return "";
      const int reason = SSL_get_error(ssl_, rc);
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

  // Writes all of `data`. "" on success, else the reason.
  std::string write_all(std::string_view data, Clock::time_point deadline) {
    if (ssl_ == nullptr) return send_all(data, deadline);
    while (!data.empty()) {
      ERR_clear_error();
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return openssl_error();
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return flush_tls(deadline);
  }

  // Reads some bytes into `buffer`: their number, 0 at the end of the stream, or nullopt with `error`
  // set ("timed out" when the deadline passed).
  std::optional<std::size_t> read_some(char* buffer, std::size_t size, Clock::time_point deadline,
                                       std::string& error) {
    if (ssl_ == nullptr) {
      for (;;) {
        const ssize_t n = ::recv(fd_.fd, buffer, size, 0);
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
      const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) return static_cast<std::size_t>(n);
      const int reason = SSL_get_error(ssl_, n);
      if (reason == SSL_ERROR_ZERO_RETURN) return 0;
      if (reason != SSL_ERROR_WANT_READ) {
        error = openssl_error();
        return std::nullopt;
      }
      if (error = flush_tls(deadline); !error.empty()) return std::nullopt;
      if (at_eof_) return 0;
      if (error = fill_tls(deadline); !error.empty()) return std::nullopt;
    }
  }

  // True when bytes are waiting to be read without touching the socket.
  bool has_buffered() const { return ssl_ != nullptr && (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_) > 0); }

 private:
  std::string send_all(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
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

  // Sends what TLS has written to its output buffer.
  std::string flush_tls(Clock::time_point deadline) {
    std::array<char, 16384> chunk;
    while (BIO_ctrl_pending(out_) > 0) {
      const int n = BIO_read(out_, chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0) break;
      if (std::string error = send_all({chunk.data(), static_cast<std::size_t>(n)}, deadline); !error.empty()) {
        return error;
      }
    }
    return "";
  }

  // Moves bytes from the socket into TLS's input buffer; waits for at least some.
  std::string fill_tls(Clock::time_point deadline) {
    std::array<char, 16384> chunk;
    for (;;) {
      const ssize_t n = ::recv(fd_.fd, chunk.data(), chunk.size(), 0);
      if (n > 0) {
        BIO_write(in_, chunk.data(), static_cast<int>(n));
        return "";
      }
      if (n == 0) {
        at_eof_ = true;
        BIO_set_mem_eof_return(in_, 0);
        return "connection closed by the server";
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
      if (std::string error = wait_for(fd_.fd, POLLIN, deadline); !error.empty()) return error;
    }
  }

  Fd fd_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool at_eof_ = false;
};

// Opens a TCP connection to one address within the deadline.
std::variant<Fd, std::string> connect_address(const sockaddr* address, socklen_t length, Clock::time_point deadline) {
  Fd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return os_error(errno);
  const int one = 1;
  ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.fd, address, length) == 0) return fd;
  if (errno != EINPROGRESS) return os_error(errno);
  if (std::string error = wait_for(fd.fd, POLLOUT, deadline); !error.empty()) return error;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0) return os_error(error);
  return fd;
}

bool is_ip_address(const std::string& text);

// The system resolver's answer for one host, looked up on the blocking pool so that the caller can
// stop waiting at its deadline (the lookup itself cannot be interrupted and finishes on its own).
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  int rc = 0;
  int error = 0;
  addrinfo* found = nullptr;
  ~Lookup() {
    if (found != nullptr) ::freeaddrinfo(found);
  }
};

std::variant<addrinfo*, std::string> resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                             std::shared_ptr<Lookup>& lookup) {
  lookup = std::make_shared<Lookup>();
  auto job = [lookup, host, service = std::to_string(port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const int error = errno;
    std::lock_guard lock(lookup->mutex);
    lookup->rc = rc;
    lookup->error = error;
    lookup->found = found;
    lookup->done = true;
    lookup->done_signal.notify_all();
  };
  if (is_ip_address(host)) {
    job();
  } else {
    lib::post_blocking(std::move(job));
  }
  std::unique_lock lock(lookup->mutex);
  if (deadline == Clock::time_point::max()) {
    lookup->done_signal.wait(lock, [&] { return lookup->done; });
  } else if (!lookup->done_signal.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return std::string("timed out");
  }
  if (lookup->rc != 0) {
    return std::string("failed to lookup address information: ") +
           (lookup->rc == EAI_SYSTEM ? os_error(lookup->error) : std::string(::gai_strerror(lookup->rc)));
  }
  return lookup->found;
}

// Resolves `host` (brackets removed) and connects to the first address that accepts.
std::variant<Fd, std::string> open_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  std::shared_ptr<Lookup> lookup;
  auto resolved = resolve(host, port, deadline, lookup);
  if (auto* error = std::get_if<std::string>(&resolved)) return std::move(*error);
  const addrinfo* found = std::get<addrinfo*>(resolved);
  std::string last_error = "could not resolve to any address";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto attempt = connect_address(a->ai_addr, a->ai_addrlen, deadline);
    if (auto* fd = std::get_if<Fd>(&attempt)) return std::move(*fd);
    last_error = std::get<std::string>(attempt);
    if (Clock::now() >= deadline) break;
  }
  return last_error;
}

bool is_ip_address(const std::string& text) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// A DNS name as TLS takes it: labels of letters, digits, "-" and "_", 1 to 63 bytes, not beginning or
// ending with "-", at most 253 bytes in all; one final "." allowed.
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  bool all_digits = true;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    all_digits = true;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    start = end + 1;
  }
  return !all_digits;  // the last label may not be all digits
}

// Whether "host:port" is the authority of a URI as the URI grammar allows it: only URI characters (no
// blank, control, quote, backslash, "<", ">", "^", "`", "{", "|", "}" or byte from 128 up), brackets
// only around the host, at most one ":" after them, and no "%" (only IPv6 zone ids use one, which
// cannot be connected to here).
bool is_uri_authority(std::string_view authority) {
  static constexpr std::string_view others = "-._~!$&'()*+,;=:@[]";
  int colons = 0;
  bool open = false, closed = false;
  for (const char c : authority) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && others.find(c) == std::string_view::npos) return false;
    if (c == ':') {
      if (++colons > 8) return false;
    } else if (c == '[') {
      if (open) return false;
      open = true;
    } else if (c == ']') {
      if (!open || closed) return false;
      closed = true;
      colons = 0;
    } else if (c == '@') {
      colons = 0;
    }
  }
  return open == closed && colons <= 1 && !authority.empty() && authority.back() != '@';
}

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}


constexpr std::string_view no_status_text = "the server ended the call without sending a gRPC status";

const std::string* find_entry(const Metadata& metadata, std::string_view key) {
  for (const auto& [k, v] : metadata) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The status a block of trailers (or a trailers-only head) carries.
Status status_from(const Metadata& metadata) {
  Status status;
  status.metadata = metadata;
  const std::string* code = find_entry(metadata, "grpc-status");
  if (code == nullptr) {
    status.code = code::internal;
    status.message = std::string(no_status_text);
    return status;
  }
  std::int64_t value = -1;
  if (!code->empty() && code->size() <= 9 && std::all_of(code->begin(), code->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    value = std::stoll(*code);
  }
  status.code = value >= 0 && value <= 16 ? static_cast<std::int32_t>(value) : code::unknown;
  if (const std::string* message = find_entry(metadata, "grpc-message")) status.message = common::percent_decode(*message);
  return status;
}

// The status of an answer whose HTTP status is not 200.
Status status_from_http(const std::string& http_status) {
  Status status;
  const int value = std::atoi(http_status.c_str());
  switch (value) {
    case 400: status.code = code::internal; break;
    case 401: status.code = code::unauthenticated; break;
    case 403: status.code = code::permission_denied; break;
    case 404: status.code = code::unimplemented; break;
    case 429: case 502: case 503: case 504: status.code = code::unavailable; break;
    default: status.code = code::unknown; break;
  }
  status.message = "HTTP status code " + http_status;
  return status;
}

Status status_from_reset(std::uint32_t error_code) {
  Status status;
  switch (error_code) {
    case NGHTTP2_REFUSED_STREAM: status.code = code::unavailable; break;
    case NGHTTP2_CANCEL: status.code = code::canceled; break;
    case NGHTTP2_ENHANCE_YOUR_CALM: status.code = code::resource_exhausted; break;
    case NGHTTP2_INADEQUATE_SECURITY: status.code = code::permission_denied; break;
    default: status.code = code::internal; break;
  }
  status.message = std::string("h2 protocol error: stream reset by the server: ") + nghttp2_http2_strerror(error_code);
  return status;
}

// The visible ASCII of a GOAWAY's debug data, at most 200 bytes.
std::string printable(const std::uint8_t* data, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length && out.size() < 200; ++i) {
    if (data[i] >= 0x20 && data[i] < 0x7F) out += static_cast<char>(data[i]);
  }
  return out;
}

// The "grpc-timeout" value: at most eight digits and a unit.
std::string grpc_timeout(std::uint64_t ms) {
  if (ms < 100000000) return std::to_string(ms) + "m";
  if (ms / 1000 < 100000000) return std::to_string(ms / 1000) + "S";
  if (ms / 60000 < 100000000) return std::to_string(ms / 60000) + "M";
  return std::to_string(std::min<std::uint64_t>(ms / 3600000, 99999999)) + "H";
}

class Http2Channel : public Channel {
 public:
  Http2Channel(std::unique_ptr<Stream> stream, std::string authority, bool tls)
      : stream_(std::move(stream)), authority_(std::move(authority)), scheme_(tls ? "https" : "http") {}
  ~Http2Channel() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // The HTTP/2 handshake: our preface and settings out, the server's settings in.
  std::string start(Clock::time_point deadline) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, on_frame_not_send);
    nghttp2_session_callbacks_set_error_callback2(callbacks, on_library_error);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 0);
    // Request metadata goes out as the user wrote it, up to the size we accept from servers; what is
    // too large for the server is for the server to say.
    nghttp2_option_set_max_send_header_block_length(option, max_metadata_bytes);
    const int rc = nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rc != 0) return nghttp2_strerror(rc);
    const std::array<nghttp2_settings_entry, 2> settings{{{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                                          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window}}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window);
    while (!settings_received_) {
      if (std::string error = pump(deadline); !error.empty()) {
        // A server that does not speak HTTP/2 may answer the preface and close before all of it is
        // written; what it answered names the cause better than the failed write.
        if (teardown_.empty()) take_what_arrived();
        return teardown_.empty() ? error : teardown_;
      }
    }
    return "";
  }

  // Feeds the session what has already arrived, without waiting for more.
  void take_what_arrived() {
    for (int round = 0; round < 16 && teardown_.empty(); ++round) {
      std::string error;
      const auto n = stream_->read_some(read_buffer_.data(), read_buffer_.size(), Clock::now(), error);
      if (!n || *n == 0) return;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(read_buffer_.data()), *n) < 0) return;
    }
  }

  std::string ready() override {
    if (!connection_error_.empty()) return "transport error: " + connection_error_;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      return "transport error: " + closed_text("connection closed");
    }
    return "";
  }

  CallResult call(CallSetup& setup) override {
    call_ = Call{};
    call_.setup = &setup;
    for (const auto& message : setup.messages) {
      const auto size = static_cast<std::uint32_t>(message.size());
      call_.body += '\0';
      for (int shift = 24; shift >= 0; shift -= 8) call_.body += static_cast<char>((size >> shift) & 0xFF);
      call_.body += message;
    }
    setup.messages.clear();
    CallResult result;

    std::vector<std::pair<std::string, std::string>> fields{
        {":method", "POST"}, {":scheme", scheme_}, {":path", setup.path}, {":authority", authority_},
        {"te", "trailers"}, {"content-type", "application/grpc"}, {"grpc-accept-encoding", "identity"}};
    if (setup.timeout_ms) fields.emplace_back("grpc-timeout", grpc_timeout(*setup.timeout_ms));
    for (const auto& [key, value] : setup.metadata) {
      if (key == "te" || key == "content-type" || key == "grpc-message" || key == "grpc-message-type" ||
          key == "grpc-status" || (key == "grpc-timeout" && setup.timeout_ms)) {
        continue;
      }
      fields.emplace_back(key, value);
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = read_body;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);
    if (id < 0) {
      result.head_error = true;
      result.status = {code::unavailable, std::string("transport error: ") + nghttp2_strerror(id), {}};
      return result;
    }
    call_.stream_id = id;

    const Clock::time_point deadline = setup.expires.value_or(Clock::time_point::max());
    const auto expired = [&] { return setup.expires && Clock::now() >= *setup.expires; };
    while (!call_.closed && !call_.local_status) {
      // Checked on every round: a server that always has more to send never lets a read wait.
      if (expired()) return abandon(id);
      if (connection_error_.empty()) {
        if (std::string error = pump(deadline); !error.empty()) {
          if (error == "timed out" && expired()) return abandon(id);
          connection_error_ = error;
        }
      }
      if (!connection_error_.empty() && !call_.closed) {
        Status lost{code::unavailable, "transport error: " + connection_error_, {}};
        if (!call_.head_done) {
          result.head_error = true;
        }
        call_.local_status = std::move(lost);
      }
    }
    if (call_.local_status && !call_.closed && connection_error_.empty()) {
      // We end the call (a bad message, the size limit, or only the first message wanted).
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      flush(Clock::now() + milliseconds(200));
    }

    result.head = std::move(call_.head);
    result.message_count = call_.message_count;
    if (call_.local_status) {
      result.status = std::move(*call_.local_status);
    } else if (call_.head_only_status) {
      result.status = std::move(*call_.head_only_status);
      result.head_error = result.status.code != code::ok;
      if (result.head_error) result.head.clear();
    } else if (call_.trailers_done) {
      result.has_trailers = true;
      result.trailers = call_.trailers;
      result.status = status_from(call_.trailers);
    } else if (call_.reset_code != 0) {
      if (!call_.reset_by_library.empty()) {
        result.status = {code::internal, std::move(call_.reset_by_library), {}};
      } else if (call_.reset_code == NGHTTP2_REFUSED_STREAM && !teardown_.empty()) {
        result.status = {code::unavailable, "transport error: " + teardown_, {}};
      } else {
        result.status = status_from_reset(call_.reset_code);
      }
      result.head_error = !call_.head_done;
    } else if (!call_.head_done) {
      result.head_error = true;
      result.status = {code::unavailable, "transport error: the stream closed before a response", {}};
    } else {  // the stream ended after the head without trailers: no status, so no success
      result.status = {code::internal, std::string(no_status_text), {}};
    }

    call_ = Call{};
    return result;
  }

 private:
  struct Call {
    CallSetup* setup = nullptr;
    std::int32_t stream_id = -1;
    std::string body;
    std::size_t body_sent = 0;
    bool head_done = false;
    bool in_trailers = false;
    bool trailers_done = false;
    std::string http_status;
    Metadata head;
    Metadata trailers;
    std::size_t metadata_bytes = 0;
    std::optional<Status> head_only_status;
    std::optional<Status> local_status;
    std::string pending;  // received bytes of the message being read
    std::uint32_t pending_length = 0;
    bool pending_has_length = false;
    std::size_t received = 0;  // the message bytes announced so far
    std::size_t message_count = 0;
    bool closed = false;
    std::uint32_t reset_code = 0;
    std::string reset_by_library;  // why nghttp2 reset the stream itself (a protocol error of the server)
  };

  // Gives up the call at its local limit: the stream is reset and nothing of it is kept.
  CallResult abandon(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush(Clock::now() + milliseconds(100));
    call_ = Call{};
    CallResult result;
    result.expired = true;
    return result;
  }

  // What to say when the connection has ended: the recorded cause, else `fallback`.
  std::string closed_text(const char* fallback) const { return teardown_.empty() ? std::string(fallback) : teardown_; }

  void note_teardown(std::string cause) {
    if (teardown_.empty()) teardown_ = std::move(cause);
  }

  // Writes what the session has to send. "" or the reason.
  std::string flush(Clock::time_point deadline) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return nghttp2_strerror(static_cast<int>(n));
      if (n == 0) return "";
      if (std::string error = stream_->write_all({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)}, deadline);
          !error.empty()) {
        return error;
      }
    }
  }

  // One round: send what is due, then read what arrives. "" or the reason the connection is unusable.
  std::string pump(Clock::time_point deadline) {
    if (std::string error = flush(deadline); !error.empty()) return error;
    // Sending may have ended the call (a request nghttp2 could not send): nothing more to wait for.
    if (call_.setup != nullptr && (call_.closed || call_.local_status)) return "";
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      return closed_text("connection closed");
    }
    std::string error;
    const auto n = stream_->read_some(read_buffer_.data(), read_buffer_.size(), deadline, error);
    if (!n) return error;
    if (*n == 0) return closed_text("connection closed by the server");
    const ssize_t used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(read_buffer_.data()), *n);
    if (used < 0) return std::string("h2 protocol error: ") + nghttp2_strerror(static_cast<int>(used));
    if (goaway_error_) {
      (void)flush(deadline);
      return teardown_;
    }
    return flush(deadline);
  }

  void end_call(Status status) {
    if (!call_.local_status) call_.local_status = std::move(status);
  }

  // Splits received DATA into gRPC messages.
  void take_data(const std::uint8_t* data, std::size_t length) {
    CallSetup& setup = *call_.setup;
    while (length > 0 && !call_.local_status) {
      if (!call_.pending_has_length) {
        const std::size_t need = 5 - call_.pending.size();
        const std::size_t take = std::min(need, length);
        call_.pending.append(reinterpret_cast<const char*>(data), take);
        data += take;
        length -= take;
        if (call_.pending.size() < 5) return;
        const auto* prefix = reinterpret_cast<const unsigned char*>(call_.pending.data());
        if (prefix[0] != 0) {
          end_call({code::internal, "received a compressed message, but no compression was asked for", {}});
          return;
        }
        call_.pending_length = (std::uint32_t{prefix[1]} << 24) | (std::uint32_t{prefix[2]} << 16) |
                               (std::uint32_t{prefix[3]} << 8) | std::uint32_t{prefix[4]};
        if (call_.pending_length > setup.max_receive) {
          end_call({code::out_of_range,
                    "Error, decoded message length too large: found " + std::to_string(call_.pending_length) +
                        " bytes, the limit is: " + std::to_string(setup.max_receive) + " bytes",
                    {}});
          return;
        }
        call_.received += call_.pending_length;
        if (call_.received > setup.max_answer) {
          end_call(answer_too_large(setup.max_answer));
          return;
        }
        call_.pending.clear();
        call_.pending.reserve(call_.pending_length);
        call_.pending_has_length = true;
      }
      const std::size_t take = std::min<std::size_t>(call_.pending_length - call_.pending.size(), length);
      call_.pending.append(reinterpret_cast<const char*>(data), take);
      data += take;
      length -= take;
      if (call_.pending.size() == call_.pending_length) {
        call_.pending_has_length = false;
        ++call_.message_count;
        // The taker may keep the bytes; when it leaves them, their room serves the next message.
        std::optional<Status> status;
        if (setup.on_message) status = setup.on_message(std::move(call_.pending));
        call_.pending.clear();
        if (status) {
          end_call(std::move(*status));
          return;
        }
        if (setup.first_message_only) {
          end_call(Status{});
          return;
        }
      }
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    Call& call = self->call_;
    const std::size_t take = std::min(length, call.body.size() - call.body_sent);
    std::memcpy(buf, call.body.data() + call.body_sent, take);
    call.body_sent += take;
    if (call.body_sent == call.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(take);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    if (frame->hd.stream_id != self->call_.stream_id) return 0;
    if (self->call_.head_done) self->call_.in_trailers = true;
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                       void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    Call& call = self->call_;
    if (frame->hd.stream_id != call.stream_id || call.setup == nullptr) return 0;
    call.metadata_bytes += name_length + value_length + 32;
    if (call.metadata_bytes > max_metadata_bytes) {
      self->end_call({code::resource_exhausted, "the server's metadata is too large", {}});
      return nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_CANCEL) == 0
                 ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE
                 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    std::string key(reinterpret_cast<const char*>(name), name_length);
    std::string text(reinterpret_cast<const char*>(value), value_length);
    if (!key.empty() && key.front() == ':') {
      if (key == ":status" && !call.in_trailers) call.http_status = std::move(text);
      return 0;
    }
    (call.in_trailers ? call.trailers : call.head).emplace_back(std::move(key), std::move(text));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      self->settings_received_ = true;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      const nghttp2_goaway& goaway = frame->goaway;
      std::string cause = std::string("the server closed the connection: GOAWAY ") + nghttp2_http2_strerror(goaway.error_code);
      const std::string debug = printable(goaway.opaque_data, goaway.opaque_data_len);
      if (!debug.empty()) cause += " (" + debug + ")";
      self->note_teardown(std::move(cause));
      // A GOAWAY with an error ends the connection, even where the server leaves the socket open.
      if (goaway.error_code != NGHTTP2_NO_ERROR) self->goaway_error_ = true;
    }
    Call& call = self->call_;
    if (frame->hd.stream_id != call.stream_id || call.setup == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (call.in_trailers) {
      call.trailers_done = true;
      return 0;
    }
    if (!call.http_status.empty() && call.http_status[0] == '1') {  // an informational head: wait for the next
      call.http_status.clear();
      call.head.clear();
      return 0;
    }
    call.head_done = true;
    if (find_entry(call.head, "grpc-status") != nullptr) {
      call.head_only_status = status_from(call.head);
    } else if (call.http_status != "200") {
      Status status = status_from_http(call.http_status);
      status.metadata = call.head;
      call.head_only_status = std::move(status);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t length, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    if (stream_id != self->call_.stream_id || self->call_.setup == nullptr || self->call_.head_only_status) return 0;
    self->take_data(data, length);
    return 0;
  }

  // Frames nghttp2 sends on its own after a protocol error of the server: the cause is named.
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    const auto cause = [&](std::uint32_t error_code) {
      std::string why = self->library_error_.empty() ? std::string(nghttp2_http2_strerror(error_code))
                                                     : std::exchange(self->library_error_, std::string());
      return "h2 protocol error: " + why;
    };
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->note_teardown(cause(frame->goaway.error_code));
    } else if (frame->hd.type == NGHTTP2_RST_STREAM && frame->hd.stream_id == self->call_.stream_id &&
               self->call_.setup != nullptr && !self->call_.local_status) {
      self->call_.reset_by_library = cause(frame->rst_stream.error_code);
    }
    return 0;
  }

  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == self->call_.stream_id && self->call_.setup != nullptr) {
      self->end_call({code::internal,
                      std::string("transport error: the request head could not be sent: ") + nghttp2_strerror(lib_error_code),
                      {}});
    }
    return 0;
  }

  static int on_library_error(nghttp2_session*, int lib_error_code, const char* message, std::size_t length,
                              void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    if (lib_error_code == NGHTTP2_ERR_SETTINGS_EXPECTED) {
      self->note_teardown("the server does not speak HTTP/2");
    } else {
      self->library_error_.assign(message, length);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    if (stream_id != self->call_.stream_id) return 0;
    self->call_.closed = true;
    self->call_.reset_code = error_code;
    return 0;
  }

  std::unique_ptr<Stream> stream_;
  std::vector<char> read_buffer_ = std::vector<char>(65536);
  std::string authority_;
  std::string scheme_;
  nghttp2_session* session_ = nullptr;
  bool settings_received_ = false;
  std::string connection_error_;
  bool goaway_error_ = false;
  std::string teardown_;      // why the connection ended: a GOAWAY's reason, nghttp2's error, not HTTP/2
  std::string library_error_;  // nghttp2's last words on a protocol error of the server
  Call call_;
};

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// The client TLS configuration: default protocol versions, the system's certificates or none
// checked, no client certificate, ALPN "h2" only.
std::variant<SslCtx, std::string> tls_config(bool skip_verification) {
  SslCtx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return "Could not load the system certificates: " + openssl_error();
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (skip_verification) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    ERR_clear_error();
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return "Could not load the system certificates: " + openssl_error();
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  static constexpr unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn);
  return ctx;
}

}  // namespace

std::variant<Target, std::string> parse_target(std::string_view target) {
  std::string_view text = trim(target);
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  const std::string_view authority = text.substr(0, text.find('/'));
  if (authority.empty()) return std::string("The gRPC target is required");

  const auto read_port = [&](std::string_view port) -> std::variant<Target, std::string> {
    std::string_view digits = port;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t value = 0;
    bool good = !digits.empty();
    for (const char c : digits) {
      if (c < '0' || c > '9') {
        good = false;
        break;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) {
        good = false;
        break;
      }
    }
    if (!good) return "Invalid gRPC port in " + common::quote(target);
    return Target{"", static_cast<std::uint16_t>(value)};
  };

  Target parsed;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return "Invalid gRPC target " + common::quote(target);
    parsed.host = std::string(authority.substr(0, close + 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      auto port = read_port(authority.substr(close + 2));
      if (auto* error = std::get_if<std::string>(&port)) return std::move(*error);
      parsed.port = std::get<Target>(port).port;
    }
    return parsed;
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    parsed.host = std::string(authority);
    return parsed;
  }
  parsed.host = std::string(authority.substr(0, colon));
  auto port = read_port(authority.substr(colon + 1));
  if (auto* error = std::get_if<std::string>(&port)) return std::move(*error);
  parsed.port = std::get<Target>(port).port;
  return parsed;
}

Status answer_too_large(std::size_t limit) {
  constexpr std::size_t mib = 1024 * 1024;
  const std::string size = limit % mib == 0 ? std::to_string(limit / mib) + " MiB" : std::to_string(limit) + " bytes";
  return {code::resource_exhausted, "The gRPC response is too large to show: its messages passed " + size, {}};
}

bool is_http_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '#') return false;
  }
  return true;
}

std::variant<std::unique_ptr<Channel>, std::string> connect(const ConnectOptions& options) {
  auto parsed = parse_target(options.target);
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  const Target target = std::get<Target>(std::move(parsed));
  const std::string authority = target.host + ":" + std::to_string(target.port);
  if (!is_uri_authority(authority)) {
    return "Invalid gRPC target " + common::quote(options.target) + ": invalid URI";
  }
  const Clock::time_point deadline =
      options.timeout.count() >= 0 && options.timeout < std::chrono::hours(24 * 365 * 100)
          ? Clock::now() + options.timeout
          : Clock::time_point::max();
  const std::string host = strip_brackets(target.host);

  std::optional<SslCtx> ctx;
  std::string server_name;
  bool server_name_is_ip = false;
  if (!options.plaintext) {
    const std::string_view given = trim(options.tls_server_name);
    server_name = given.empty() ? host : std::string(given);
    server_name_is_ip = is_ip_address(server_name);
    if (!server_name_is_ip && !is_dns_name(server_name)) return "Invalid TLS server name " + common::quote(server_name);
    auto config = tls_config(options.skip_tls_verification);
    if (auto* error = std::get_if<std::string>(&config)) return std::move(*error);
    ctx.emplace(std::get<SslCtx>(std::move(config)));
  }

  const auto failed = [&](const std::string& cause) {
    return "Could not connect to the gRPC target " + options.target + ": transport error: " + cause;
  };
  auto tcp = open_tcp(host, target.port, deadline);
  if (auto* error = std::get_if<std::string>(&tcp)) return failed(*error);
  auto stream = std::make_unique<Stream>(std::get<Fd>(std::move(tcp)));
  if (ctx) {
    if (std::string error = stream->handshake(ctx->get(), server_name, server_name_is_ip,
                                              !options.skip_tls_verification, deadline);
        !error.empty()) {
      return failed("TLS handshake failed: " + error);
    }
  }
  auto channel = std::make_unique<Http2Channel>(std::move(stream), authority, ctx.has_value());
  if (std::string error = channel->start(deadline); !error.empty()) {
    return failed("HTTP/2 handshake failed: " + error);
  }
  return std::unique_ptr<Channel>(std::move(channel));
}

}  // namespace ombrelan::grpc_exec
