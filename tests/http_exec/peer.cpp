/*
 * Implements three loopback peers for HTTP client tests: a scripted HTTP/1.1 server that may speak
 * TLS, a forward proxy, and a server that never answers. TestServer and ForwardProxy each own a
 * Listener, which accepts on its own thread and runs the owner's serve on one thread per
 * connection. TestServer wraps each socket in a Stream, reads requests with read_request, records
 * them and writes whatever the script returns. Recorded requests and ALPN offers share the owner's
 * mutex, because connection threads and the handshake callback append while tests take copies.
 * SilentServer instead polls all its connections on one thread and only counts request heads.
 */
#include "http_exec/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <tuple>

namespace ombrelan::test {

namespace {

// Compares field names ignoring ASCII case; a length mismatch fails at once, and the cast to
// unsigned char keeps tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Loops because send may accept fewer bytes than asked. MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE. A zero or negative return gives false and leaves the rest unsent.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Plain or TLS byte stream over one accepted socket.
class Stream {
 public:
  // With a null context the stream stays plain. Otherwise the TLS handshake runs here and blocks
  // the connection thread; failure is only recorded in failed_, so callers must check failed()
  // before reading.
  Stream(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx == nullptr) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd);
    if (SSL_accept(ssl_) != 1) failed_ = true;
  }
  // Only the SSL object is freed here; the socket is closed by the Listener's connection thread
  // after the handler returns.
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  bool failed() const { return failed_; }
  // Keeps recv's convention for callers that test n <= 0: positive is bytes read, zero or negative
  // ends the stream.
  ssize_t read(char* buf, std::size_t n) {
    if (ssl_ == nullptr) return ::recv(fd_, buf, n, 0);
    return SSL_read(ssl_, buf, static_cast<int>(n));
  }
  bool write(std::string_view bytes) {
    if (ssl_ == nullptr) return send_all(fd_, bytes);
    while (!bytes.empty()) {
      // Chunks are capped at 1 MiB (1 << 20) so the length always fits the int that SSL_write
      // takes.
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
};

// Reads one request (head and Content-Length body) into `req`; `pending` keeps bytes read past it.
bool read_request(Stream& stream, std::string& pending, ReceivedRequest& req) {
  char buf[16384];
  std::size_t end;
  // `pending` may already hold bytes left by the previous request on a kept-open connection. For
  // example, "GET / HTTP/1.1\r\nA: b\r\n\r\nX" yields a head ending at the blank line, and "X"
  // stays pending.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = stream.read(buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  req.head = pending.substr(0, end + 4);
  pending.erase(0, end + 4);
  std::size_t length = 0;
  // Only Content-Length sets the body size; without it the body is empty.
  if (auto value = req.field("content-length")) length = std::stoul(*value);
  while (pending.size() < length) {
    const ssize_t n = stream.read(buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  // Bytes past the body stay in `pending` and start the next request.
  req.body = pending.substr(0, length);
  pending.erase(0, length);
  return true;
}

}  // namespace

// The name is the text before the first colon, compared ignoring case and without trimming.
// Leading and trailing spaces and tabs are cut from the value, so "Host:  a.test \t" gives
// "a.test".
std::optional<std::string> ReceivedRequest::field(std::string_view name) const {
  for (const auto& line : field_lines()) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || !iequals(std::string_view(line).substr(0, colon), name)) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    return value;
  }
  return std::nullopt;
}

// Each field line lies between two CRLFs, starting after the request line's. The loop stops at the
// empty line (next == pos + 2) or when no CRLF follows. A head with no CRLF gives an empty list.
std::vector<std::string> ReceivedRequest::field_lines() const {
  std::vector<std::string> lines;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    const std::size_t next = head.find("\r\n", pos + 2);
    if (next == std::string::npos || next == pos + 2) break;
    lines.push_back(head.substr(pos + 2, next - pos - 2));
    pos = next;
  }
  return lines;
}

// extra_fields is copied as given, so each field in it must end with its own CRLF. Content-Length
// is always added: (200, "OK", "hi") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
std::string answer(int code, std::string_view reason, std::string_view body, std::string_view extra_fields) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  out += extra_fields;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// A socket listening on a port of its own on 127.0.0.1 (`flags` as for socket(2)), and the port.
std::pair<int, std::uint16_t> listen_on_loopback(int flags, int backlog) {
  // The zeroed address leaves port 0, so bind picks a free port, and getsockname reads it back
  // into addr.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  return {fd, ntohs(addr.sin_port)};
}

// A listening socket on 127.0.0.1 with an accept thread and one thread per connection. Stopping
// shuts every open connection down, so that threads blocked on reads return.
class Listener {
 public:
  explicit Listener(std::function<void(int)> handler) : handler_(std::move(handler)) {
    // A TLS alert written to a client that already left must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    // Tests open hundreds of connections at once: none is to wait for its SYN to be sent again.
    std::tie(fd_, port_) = listen_on_loopback(0, SOMAXCONN);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  // Order matters. The flag and wake byte end accept_loop, and joining it first means no thread
  // can be added while open_ is walked. shutdown, unlike close, makes blocked reads return 0 while
  // each connection thread still owns and closes its descriptor. Only then are those threads
  // joined.
  ~Listener() {
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return accepted_; }
  bool stopping() const { return stopping_; }

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // A failed poll, for example one interrupted by a signal, is retried.
      if (::poll(fds, 2, -1) < 0) continue;
      // Any event on the wake pipe ends the loop, even when connections are waiting to be
      // accepted.
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++accepted_;
      // The new thread takes the same mutex to erase its descriptor, so it cannot do so before
      // this insert is released.
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      threads_.emplace_back([this, fd] {
        handler_(fd);
        std::lock_guard inner(mutex_);
        // The descriptor is erased under the lock before it is closed. The destructor therefore
        // never shuts down a descriptor number that was closed and reused.
        open_.erase(fd);
        ::close(fd);
      });
    }
  }

  std::function<void(int)> handler_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Counts every connection accepted so far, including finished ones.
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
};

TestServer::TestServer(Script script, std::optional<TlsIdentity> tls) : script_(std::move(script)) {
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("cannot load the test certificate");
    }
    // The deleter frees the context when the last owner goes. tls_ also serves as the flag that
    // url() reads for "https".
    tls_ = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
    // Records the protocols each client offers; selects none of them.
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int inlen,
           void* self) -> int {
          std::string offered;
          // ALPN wire format: each protocol is a length byte followed by that many bytes, so i
          // advances by 1 + length; min clamps a length running past the buffer. For example, 2
          // 'h' '2' 8 "http/1.1" gives "h2,http/1.1".
          for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
            if (!offered.empty()) offered += ',';
            offered.append(reinterpret_cast<const char*>(in + i + 1), std::min<unsigned>(in[i], inlen - i - 1));
          }
          auto* server = static_cast<TestServer*>(self);
          std::lock_guard lock(server->mutex_);
          server->alpn_offers_.push_back(offered);
          // NOACK lets the handshake finish with no protocol selected.
          return SSL_TLSEXT_ERR_NOACK;
        },
        this);
  }
  // The Listener is made last, so connection threads calling serve find script_ and tls_ already
  // set.
  listener_ = std::make_unique<Listener>([this](int fd) { serve(fd); });
}

// Resetting first joins every connection thread, so none touches requests_, mutex_ or the TLS
// context after they are destroyed.
TestServer::~TestServer() { listener_.reset(); }

std::uint16_t TestServer::port() const { return listener_->port(); }

std::string TestServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int TestServer::connections() const { return listener_->connections(); }

std::vector<std::string> TestServer::alpn_offers() const {
  std::lock_guard lock(mutex_);
  return alpn_offers_;
}

void TestServer::serve(int fd) {
  // A plain server's tls_ is null, which gives a plain Stream.
  Stream stream(fd, static_cast<SSL_CTX*>(tls_.get()));
  // After a failed handshake nothing is recorded; returning lets the Listener close the socket.
  if (stream.failed()) return;
  std::string pending;
  for (;;) {
    ReceivedRequest req;
    if (!read_request(stream, pending, req)) return;
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before the script runs, so tests see it even when the reply hangs.
      requests_.push_back(req);
    }
    const Reply reply = script_(req);
    // A non-empty `kept` wins, and reply.bytes is then ignored.
    const std::string_view bytes = reply.kept.empty() ? std::string_view(reply.bytes) : reply.kept;
    if (reply.hang) {
      stream.write(bytes);
      char buf[256];
      // Reads and discards until the client closes or the Listener's shutdown makes read return 0.
      while (stream.read(buf, sizeof buf) > 0) {
      }
      return;
    }
    // With keep_open the loop reads the next request, starting from any leftover bytes in
    // `pending`; otherwise returning closes the connection.
    if (!stream.write(bytes) || !reply.keep_open) return;
  }
}

ForwardProxy::ForwardProxy(std::uint16_t http_upstream, std::uint16_t tunnel_upstream)
    : http_upstream_(http_upstream), tunnel_upstream_(tunnel_upstream) {
  listener_ = std::make_unique<Listener>([this](int fd) { serve(fd); });
}

ForwardProxy::~ForwardProxy() { listener_.reset(); }

std::uint16_t ForwardProxy::port() const { return listener_->port(); }

std::vector<std::string> ForwardProxy::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ForwardProxy::serve(int fd) {
  // The client side is always plain; a tunnelled TLS session passes through the relay as opaque
  // bytes.
  Stream client(fd, nullptr);
  std::string pending;
  char buf[16384];
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = client.read(buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  const std::string line = pending.substr(0, pending.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  const bool tunnel = line.starts_with("CONNECT ");
  // The upstream depends only on whether the method is CONNECT; the host the request names is
  // ignored.
  const int upstream = connect_loopback(tunnel ? tunnel_upstream_ : http_upstream_);
  if (upstream < 0) {
    send_all(fd, answer(502, "Bad Gateway"));
    return;
  }
  if (tunnel) {
    // The CONNECT head is dropped, and any bytes the client sent after it go upstream.
    pending.erase(0, end + 4);
    send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    // "GET http://host/path HTTP/1.1" becomes "GET /path HTTP/1.1".
    const auto target = line.find(' ') + 1;
    const auto path = line.find('/', line.find("://", target) + 3);
    pending.erase(target, path - target);
  }
  send_all(upstream, pending);
  // Relay both ways until either side closes.
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) break;
    // When both sides are ready, the client is read first and the other waits for the next poll. A
    // hang-up also counts as an event, so the following recv returns 0 and ends the relay.
    const int from = (fds[0].revents != 0) ? fd : upstream;
    const int to = from == fd ? upstream : fd;
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    // Either side closing, or a failed send, ends both directions. The upstream is closed here and
    // the client socket by the Listener.
    if (n <= 0 || !send_all(to, {buf, static_cast<std::size_t>(n)})) break;
  }
  ::close(upstream);
}

namespace {

// A temporary folder, removed with everything in it when the test process ends.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so it is given the string's own writable buffer.
    std::string name = (std::filesystem::temp_directory_path() / "ombrelan-http-test-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path = name;
  }
  ~TempDir() {
    // Errors are ignored so removal at exit never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace

const TestCertificates& TestCertificates::get() {
  // Both are function-local statics, built once on first use with thread-safe initialization. The
  // folder is made first, so it is destroyed, and removed, after the certificates.
  static const TempDir folder;
  static const TestCertificates certs = [] {
    const std::string& dir = folder.path;
    const std::string script = std::string(OMBRELAN_TEST_SOURCE_DIR) + "/http_exec/make_certs.sh";
    // The script path and folder are single-quoted for the shell, and output is discarded. A
    // nonzero exit throws, so the static stays unset and a later call tries again.
    if (std::system(("bash '" + script + "' '" + dir + "' >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("cannot make the test certificates");
    }
    TestCertificates c;
    c.ca_file = dir + "/ca.pem";
    c.good = {dir + "/good.pem", dir + "/good.key"};
    c.wrong_name = {dir + "/wrong.pem", dir + "/wrong.key"};
    c.self_signed = {dir + "/self.pem", dir + "/self.key"};
    return c;
  }();
  return certs;
}

SilentServer::SilentServer() {
  // The listening socket is non-blocking, so serve can accept in a loop until accept4 fails, with
  // no pending connection left.
  std::tie(fd_, port_) = listen_on_loopback(SOCK_NONBLOCK, SOMAXCONN);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string SilentServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void SilentServer::serve() {
  std::vector<pollfd> fds = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  // tails lines up with fds by index; entries 0 and 1 belong to the listening socket and the pipe
  // and stay unused.
  std::vector<std::string> tails(fds.size());  // the last bytes of each connection, for a split "\r\n\r\n"
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      // Accepted sockets are non-blocking too, so a read with no data returns EAGAIN instead of
      // stalling every connection.
      for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        fds.push_back({fd, POLLIN, 0});
        tails.emplace_back();
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        // EAGAIN and EINTR keep the connection; end of stream or any other error closes it.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll passes over it
        continue;
      }
      const std::string seen = tails[i] + std::string(buffer, static_cast<std::size_t>(n));
      // Joining the previous tail finds a terminator split across reads, as in "a\r\n" then
      // "\r\nX". Only 3 bytes are kept, so a terminator seen whole cannot be counted again, and
      // advancing by 4 counts "\r\n\r\n\r\n" once.
      for (std::size_t at = 0; (at = seen.find("\r\n\r\n", at)) != std::string::npos; at += 4) ++requests_;
      tails[i] = seen.substr(seen.size() - std::min<std::size_t>(3, seen.size()));
    }
  }
  // Closes the connections still open; the listening socket and pipe are closed by the destructor.
  for (std::size_t i = 2; i < fds.size(); ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
}

}  // namespace ombrelan::test
