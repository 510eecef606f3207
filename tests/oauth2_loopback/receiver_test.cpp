// The command `oauth2_authorize` as the page calls it, with a real browser stand-in on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "lib/dispatch.h"
#include "lib/runtime.h"
#include "oauth2_loopback/receiver.h"

extern char** environ;

namespace ombrelan::oauth2_loopback {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The opener: records every URL it is asked to open and answers with `failure`.
class RecordingApp final : public lib::AppHandle {
 public:
  explicit RecordingApp(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}

  std::optional<std::string> open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    if (opened_.size() == 1) first_.set_value();
    return failure_;
  }
  // Waits until the command opened the browser, i.e. its listener is up.
  bool wait_opened() { return first_future_.wait_for(10s) == std::future_status::ready; }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::optional<std::string> failure_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::promise<void> first_;
  std::future<void> first_future_ = first_.get_future();
};

using Answer = std::pair<bool, json>;

std::future<Answer> start(json args, lib::AppHandle& app) {
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  lib::Call call{.name = "oauth2_authorize",
                 .args = std::move(args),
                 .reply = lib::Reply([answer](bool ok, json value) { answer->set_value({ok, std::move(value)}); }),
                 .app = &app};
  EXPECT_TRUE(lib::dispatch_command(std::move(call)));
  return future;
}

Answer finish(std::future<Answer>& future) {
  EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
  return future.get();
}

// A port that was free a moment ago.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A connection to the receiver, as the browser (or anything else on this computer) makes it.
class Client {
 public:
  Client(const char* host, std::uint16_t port) {
    const bool v6 = std::string_view(host) == "::1";
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, host, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, host, &a->sin_addr);
      len = sizeof *a;
    }
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), len) == 0;
    // No read waits forever, whatever the receiver does.
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // Sends `request`, ends the sending side and reads the reply until the receiver closes.
  std::string exchange(std::string_view request) {
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd_, SHUT_WR);
    return read_to_end().value_or("(no end within 30 s)");
  }
  // What the receiver sends until it closes the connection; nothing when it neither sends nor closes
  // within 30 s.
  std::optional<std::string> read_to_end() {
    std::string reply;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return reply;
      if (n < 0) return errno == ECONNRESET ? std::optional(reply) : std::nullopt;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string exchange(const char* host, std::uint16_t port, std::string_view request) {
  Client client(host, port);
  EXPECT_TRUE(client.connected()) << host << ":" << port;
  return client.exchange(request);
}

std::string callback_url(std::uint16_t port, std::string_view path = "/callback") {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n";

TEST(OAuth2Authorize, AnswersOtherRequestsWith404AndResolvesWithTheCallbackParameters) {
  RecordingApp app;
  const std::uint16_t port = free_port();
  const std::string auth = "https://id.example/authorize?client_id=a&state=s";
  auto call = start({{"authorizationUrl", auth}, {"callbackUrl", callback_url(port)}, {"extra", 1}}, app);
  ASSERT_TRUE(app.wait_opened());
  EXPECT_EQ(app.opened(), std::vector<std::string>{auth});

  for (const char* request : {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "POST /callback?code=1 HTTP/1.1\r\n\r\n",
                              "get /callback?code=1 HTTP/1.1\r\n\r\n", "GET /callback/?code=1 HTTP/1.1\r\n\r\n",
                              "GET /Callback?code=1 HTTP/1.1\r\n\r\n", "GET /callback%2F?code=1 HTTP/1.1\r\n\r\n", ""}) {
    Client client("127.0.0.1", port);
    EXPECT_EQ(client.exchange(request), kNotFound) << request;
  }
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "the wait must go on after a 404";

  const std::string reply = exchange("127.0.0.1", port, "GET /callback?code=abc%2F1&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string page(kAnswerPage);
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                       std::to_string(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page);
  EXPECT_EQ(finish(call), Answer(true, json({{"code", "abc/1"}, {"state", "xyz"}})));

  // The listener is gone with the call: the port is free for the next sign-in.
  RecordingApp next;
  auto again = start({{"authorizationUrl", auth}, {"callbackUrl", callback_url(port, "/")}}, next);
  ASSERT_TRUE(next.wait_opened());
  EXPECT_EQ(exchange("127.0.0.1", port, "GET / HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(finish(again), Answer(true, json::object()));
}

TEST(OAuth2Authorize, RefusesBadArgumentsBeforeOpeningAnything) {
  const std::string callback_text(kCallbackUrlText);
  const std::string ok_auth = "https://id.example/authorize";
  const std::pair<json, std::string> cases[] = {
      {{{"authorizationUrl", "HTTPS://id.example/a"}, {"callbackUrl", "http://127.0.0.1:8765/cb"}},
       "The auth URL must start with http:// or https://."},
      {{{"authorizationUrl", " https://id.example/a"}, {"callbackUrl", "http://127.0.0.1:8765/cb"}},
       "The auth URL must start with http:// or https://."},
      {{{"authorizationUrl", "file:///etc/passwd"}, {"callbackUrl", "http://127.0.0.1:8765/cb"}},
       "The auth URL must start with http:// or https://."},
      {{{"authorizationUrl", ok_auth}, {"callbackUrl", "https://127.0.0.1:8765/callback"}}, callback_text},
      {{{"authorizationUrl", ok_auth}, {"callbackUrl", "http://127.0.0.1/callback"}}, callback_text},
      {{{"authorizationUrl", ok_auth}, {"callbackUrl", "http://192.168.1.2:8765/x"}}, callback_text},
      {{{"authorizationUrl", ok_auth}}, "invalid args `callbackUrl` for command `oauth2_authorize`: "
                                        "command oauth2_authorize missing required key callbackUrl"},
      {{{"authorizationUrl", ok_auth}, {"callbackUrl", "http://127.0.0.1:8765/cb"}, {"timeoutMs", "1000"}},
       "invalid args `timeoutMs` for command `oauth2_authorize`: invalid type: string \"1000\", expected an "
       "unsigned 64-bit integer"},
  };
  RecordingApp app;
  for (const auto& [args, text] : cases) {
    auto call = start(args, app);
    EXPECT_EQ(finish(call), Answer(false, json(text))) << args.dump();
  }
  EXPECT_TRUE(app.opened().empty());
}

TEST(OAuth2Authorize, ASecondSignInOnTheSamePortCannotListen) {
  RecordingApp first_app;
  const std::uint16_t port = free_port();
  const std::string url = "http://localhost:" + std::to_string(port) + "/cb";
  auto first = start({{"authorizationUrl", "http://id.example/"}, {"callbackUrl", url}, {"timeoutMs", nullptr}}, first_app);
  ASSERT_TRUE(first_app.wait_opened());

  RecordingApp second_app;
  auto second = start({{"authorizationUrl", "http://id.example/"}, {"callbackUrl", url}}, second_app);
  EXPECT_EQ(finish(second), Answer(false, json("Could not listen on " + url +
                                               ": Address already in use. Is another sign-in or app using that port?")));
  EXPECT_TRUE(second_app.opened().empty());

  // "localhost" is served on IPv4.
  EXPECT_EQ(exchange("127.0.0.1", port, "GET /cb?x=1 HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(finish(first), Answer(true, json({{"x", "1"}})));
}

TEST(OAuth2Authorize, ServesTheIpv6Loopback) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool has_ipv6 = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  if (!has_ipv6) GTEST_SKIP() << "no IPv6 loopback here";

  RecordingApp app;
  const std::uint16_t port = free_port();
  auto call = start({{"authorizationUrl", "http://id.example/"}, {"callbackUrl", "http://[::1]:" + std::to_string(port)}}, app);
  ASSERT_TRUE(app.wait_opened());
  EXPECT_FALSE(Client("127.0.0.1", port).connected());
  EXPECT_EQ(exchange("::1", port, "GET /?code=c HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(finish(call), Answer(true, json({{"code", "c"}})));
}

TEST(OAuth2Authorize, OpenerFailureAndTimeLimitEndTheCallAndFreeThePort) {
  const std::uint16_t port = free_port();
  RecordingApp failing("no handler for https");
  auto refused = start({{"authorizationUrl", "https://id.example/"}, {"callbackUrl", callback_url(port)}}, failing);
  EXPECT_EQ(finish(refused), Answer(false, json("Could not open the browser: no handler for https")));
  EXPECT_FALSE(Client("127.0.0.1", port).connected());

  RecordingApp app;
  const auto started = std::chrono::steady_clock::now();
  auto expired = start({{"authorizationUrl", "https://id.example/"}, {"callbackUrl", callback_url(port)}, {"timeoutMs", 300}}, app);
  ASSERT_TRUE(app.wait_opened());
  {
    Client idle("127.0.0.1", port);  // a connection that never sends its head does not outlast the limit
    EXPECT_EQ(finish(expired), Answer(false, json("No sign-in arrived within 5 minutes.")));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(Client("127.0.0.1", port).connected());
}

TEST(OAuth2Authorize, MatchesTheCallbackPathAsTheBrowserWritesIt) {
  RecordingApp app;
  const std::uint16_t port = free_port();
  auto call = start({{"authorizationUrl", "http://id.example/"}, {"callbackUrl", callback_url(port, "/r\xC3\xBC" "ck x")}}, app);
  ASSERT_TRUE(app.wait_opened());
  EXPECT_EQ(exchange("127.0.0.1", port, "GET /r%C3%BCck%20x/ HTTP/1.1\r\n\r\n"), kNotFound);
  EXPECT_EQ(exchange("127.0.0.1", port, "GET /r%C3%BCck%20x?code=1 HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(finish(call), Answer(true, json({{"code", "1"}})));
}

// The opener as the user has it: Debian's Chromium (headless) opens the URL, which here is the
// provider's redirect target itself, so the receiver sees the request line Chromium writes.
class ChromiumApp final : public lib::AppHandle {
 public:
  ChromiumApp() {
    std::string folder = (std::filesystem::temp_directory_path() / "ombrelan-chromium-XXXXXX").string();
    if (::mkdtemp(folder.data()) != nullptr) profile_ = folder;
  }
  ~ChromiumApp() override {
    for (pid_t pid : started_) {
      // Chromium ends once the page has loaded; a bounded wait, then it is stopped.
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 600 && !ended; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG) != 0;
        if (!ended) std::this_thread::sleep_for(100ms);
      }
      if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
    std::error_code ignored;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
  }

  static bool available() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

  std::optional<std::string> open_url(const std::string& url) override {
    std::vector<std::string> args = {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                     "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--user-data-dir=" + profile_.string(),
                                     "--dump-dom", url};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "chromium", &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0) return std::string("could not start chromium: ") + std::strerror(rc);
    started_.push_back(pid);
    return std::nullopt;
  }

 private:
  std::filesystem::path profile_;
  std::vector<pid_t> started_;
};

TEST(OAuth2Authorize, ReceivesTheCallbackFromChromium) {
  if (!ChromiumApp::available()) GTEST_FAIL() << "chromium is not installed (tools/install-deps.sh installs it)";
  // Callback paths as a user may register them; Chromium escapes some characters that the URL Standard
  // leaves as they are ("|") and keeps escapes as written ("%7c").
  const char* paths[] = {"/a|b", "/a^b`c{d}", "/r\xC3\xBC" "ck x", "/a%7cb", "/x/./y/../z", "/a'[]!$&()*+,;=:@~"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    ChromiumApp chromium;
    const std::string url = callback_url(free_port(), path);
    auto call = start({{"authorizationUrl", url + "?code=c%20d&state=s"}, {"callbackUrl", url}, {"timeoutMs", 120000}},
                      chromium);
    ASSERT_EQ(call.wait_for(180s), std::future_status::ready);
    EXPECT_EQ(call.get(), Answer(true, json({{"code", "c d"}, {"state", "s"}})));
  }
}

// A wait on a listener of its own, as the command runs it.
struct Waiting {
  explicit Waiting(std::string path, std::chrono::milliseconds head_limit, std::chrono::milliseconds limit = 10min)
      : listener(loop, {asio::ip::make_address("127.0.0.1"), 0}),
        port(listener.local_endpoint().port()),
        result(asio::co_spawn(loop, wait_for_callback(listener, std::move(path), Clock::now() + limit, head_limit),
                              asio::use_future)) {}

  asio::any_io_executor loop = lib::runtime_executor();  // one thread: its handlers run one at a time
  asio::ip::tcp::acceptor listener;
  std::uint16_t port;
  std::future<std::optional<QueryParams>> result;
};

TEST(WaitForCallback, AConnectionThatSendsNothingIsClosedAfterTheHeadLimit) {
  Waiting waiting("/cb", 200ms, 60s);
  Client idle("127.0.0.1", waiting.port);
  ASSERT_TRUE(idle.connected());
  EXPECT_EQ(idle.read_to_end(), "") << "closed unanswered long before the wait's own limit";

  std::string big_head = "GET /cb?k=v HTTP/1.1\r\nX: " + std::string(kHeadBufferSize, 'a');  // cut at the buffer
  EXPECT_EQ(exchange("127.0.0.1", waiting.port, big_head).substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_EQ(waiting.result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.result.get(), QueryParams({{"k", "v"}}));
}

TEST(WaitForCallback, IdleConnectionsDoNotHoldUpTheRedirect) {
  // The head limit outlasts the test: only serving side by side can answer the browser.
  Waiting waiting("/cb", 10min);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 30; ++i) {
    idle.push_back(std::make_unique<Client>("127.0.0.1", waiting.port));
    ASSERT_TRUE(idle.back()->connected());
  }
  EXPECT_EQ(idle.front()->read_to_end(), "") << "the oldest is closed unanswered to make room";
  EXPECT_EQ(exchange("127.0.0.1", waiting.port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), kNotFound);
  EXPECT_EQ(exchange("127.0.0.1", waiting.port, "GET /cb?code=c HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_EQ(waiting.result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.result.get(), QueryParams({{"code", "c"}}));

  // The rest close with the wait, unanswered too.
  for (auto& client : idle) EXPECT_EQ(client->read_to_end(), "");
}

}  // namespace
}  // namespace ombrelan::oauth2_loopback
