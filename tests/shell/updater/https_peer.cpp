/*
 * Runs a local HTTPS server for tests on a loopback port the kernel picks, with a certificate
 * signed by a throwaway CA made through the openssl command line. The constructor generates the
 * keys, loads them into a TLS context, binds, and starts a thread running serve(), which accepts
 * one connection at a time; answer() reads the request head, picks the response set for its path
 * and counts the hit. set() and hits() share the response and hit maps with that thread under a
 * mutex. The destructor wakes the thread through a pipe, joins it and closes the descriptors.
 */
#include "shell/updater/https_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace ombrelan::test {
namespace {

void run_or_throw(const std::string& command) {
  // Any non-zero status, including a missing openssl binary, aborts construction with the command
  // text in the message.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// Only the statuses used by tests get their phrase; any other code gets the generic word "Status".
const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

HttpsPeer::HttpsPeer() {
  // A client that hangs up early must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // The folder is single-quoted because it is pasted into a shell command.
  const std::string d = "'" + dir_.path().string() + "'";
  // The extensions name the loopback IP and localhost, mark the certificate as no CA and limit it
  // to server use, so a client trusting ca.pem accepts it for 127.0.0.1.
  write_file(dir_.path() / "server.ext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // Three steps: a self-signed CA, a server key with a signing request, and the CA signing that
  // request with the extension file; output is discarded so only the exit status matters.
  run_or_throw("cd " + d +
               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
               " -out ca.pem -days 2 -subj '/CN=Ombrelan Test CA' >/dev/null 2>&1"
               " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
               " -out server.csr -subj '/CN=127.0.0.1' >/dev/null 2>&1"
               " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
               " -extfile server.ext -out server.pem >/dev/null 2>&1");

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  if (!context || SSL_CTX_use_certificate_file(context, (dir_.path() / "server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, (dir_.path() / "server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the test server certificate");
  }

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The zeroed port lets the kernel pick a free one, which getsockname reads back afterwards.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, after every descriptor it uses is open.
  thread_ = std::thread([this] { serve(); });
}

HttpsPeer::~HttpsPeer() {
  // One byte on the pipe makes poll in serve() return with the stop end readable, which ends the
  // loop.
  if (stop_pipe_[1] >= 0) {
    char byte = 0;
    [[maybe_unused]] auto ignored = ::write(stop_pipe_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void HttpsPeer::set(const std::string& path, PeerResponse response) {
  std::lock_guard lock(mutex_);
  responses_[path] = std::move(response);
}

std::string HttpsPeer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int HttpsPeer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void HttpsPeer::serve() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // The -1 timeout waits without limit; a failed poll, such as one interrupted by a signal, is
    // simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // A stop request wins even if a client is waiting at the same time.
    if (fds[1].revents != 0) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Five-second send and receive limits keep a silent client from blocking the single serving
    // thread for long.
    timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    answer(client);
    ::close(client);
  }
}

void HttpsPeer::answer(int client) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buffer[4096];
    // Reads until the blank line ending the head, until 64 KiB, or until the client stops sending;
    // a request body is never read.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // The path is the text between the first two spaces, so "GET /a HTTP/1.1" gives /a; a
    // malformed line maps to the empty path and, unless one was set for it, gets the 404 default.
    std::size_t path_start = request.find(' ');
    std::size_t path_end = request.find(' ', path_start + 1);
    std::string path = path_start == std::string::npos || path_end == std::string::npos
                           ? ""
                           : request.substr(path_start + 1, path_end - path_start - 1);
    PeerResponse response{404, "not found", {}};
    {
      std::lock_guard lock(mutex_);
      // Every request counts as a hit, including ones answered with 404.
      ++hits_[path];
      auto it = responses_.find(path);
      if (it != responses_.end()) response = it->second;
    }
    // Connection: close matches serve() closing the socket once answer returns, so each connection
    // carries one request.
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_of(response.status) +
                       "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    std::string all = head + response.body;
    std::size_t sent = 0;
    while (sent < all.size()) {
      // Writes at most 1 MiB per call, which keeps the length within the int SSL_write takes.
      int n = SSL_write(ssl, all.data() + sent, static_cast<int>(std::min<std::size_t>(all.size() - sent, 1 << 20)));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // Clears this thread's OpenSSL error queue, so a failed handshake leaves no errors behind for
  // the next connection.
  ERR_clear_error();
}

}  // namespace ombrelan::test
