// The folder commands as the page calls them: through the dispatcher, JSON in and out.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "folder_sync/temp_folder.h"
#include "lib/runtime.h"
#include "support/dispatch_call.h"

namespace ombrelan::folder_sync {
namespace {

using json = nlohmann::ordered_json;
using test::TempFolder;

std::pair<bool, json> call(const std::string& name, json args) { return test::dispatch_call(name, std::move(args)); }

TEST(FolderCommands, WriteListReadRemoveRoundTrip) {
  TempFolder root;
  const std::string content = "format: ombrelan.sync/1\nname: \"Caf\u00e9\"\n";
  EXPECT_EQ(call("folder_sync_write", {{"root", root.text()}, {"path", "api/get.request.yaml"}, {"content", content}}),
            std::make_pair(true, json(nullptr)));
  EXPECT_EQ(call("folder_sync_list", {{"root", root.text()}, {"dir", ""}}),
            std::make_pair(true, json::parse(R"({"files":[{"path":"api/get.request.yaml","content":)" +
                                             json(content).dump() + R"(}],"skipped":[]})")));
  EXPECT_EQ(call("folder_sync_read", {{"root", root.text()}, {"path", "api/get.request.yaml"}}),
            std::make_pair(true, json(content)));
  EXPECT_EQ(call("folder_sync_remove", {{"root", root.text()}, {"path", "api/get.request.yaml"}}),
            std::make_pair(true, json(nullptr)));
  EXPECT_EQ(call("folder_sync_read", {{"root", root.text()}, {"path", "api/get.request.yaml"}}),
            std::make_pair(true, json(nullptr)));
}

TEST(FolderCommands, RejectsWithTheArgumentAndGatewayTexts) {
  TempFolder root;
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"folder_sync_list", {{"root", root.text()}},
       "invalid args `dir` for command `folder_sync_list`: command folder_sync_list missing required key dir"},
      {"folder_sync_write", {{"root", root.text()}, {"path", "a.yaml"}, {"content", 1}},
       "invalid args `content` for command `folder_sync_write`: invalid type: integer `1`, expected a string"},
      {"folder_sync_read", {{"root", "here"}, {"path", "a.yaml"}}, "The folder must be a full path."},
      {"folder_sync_remove", {{"root", root.text()}, {"path", "../a.yaml"}},
       "\"../a.yaml\" is not a path inside the linked folder."},
  };
  for (const auto& [name, args, text] : cases) {
    EXPECT_EQ(call(name, args), std::make_pair(false, json(text))) << name;
  }
}

TEST(FolderCommands, DeviceNameAnswersInline) {
  static test::NoApp app;
  std::optional<std::pair<bool, json>> answer;
  lib::Call c{.name = "folder_sync_device_name",
              .args = json::object(),
              .reply = lib::Reply([&answer](bool ok, json value) { answer.emplace(ok, std::move(value)); }),
              .app = &app};
  ASSERT_TRUE(lib::dispatch_command(std::move(c)));
  ASSERT_TRUE(answer.has_value());  // answered before dispatch returned
  EXPECT_TRUE(answer->first);
  EXPECT_TRUE(answer->second.is_string());
}

// A loopback port that takes connections (the kernel completes them) and never answers, until closed.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 1024) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow"; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(FolderCommands, FileWorkIsNotQueuedBehindNetworkCalls) {
  using namespace std::chrono_literals;
  TempFolder root;
  SilentServer server;
  constexpr int slow_calls = 400;  // more than the general pool has threads
  std::atomic<int> slow_answers = 0;
  test::NoApp app;
  for (int i = 0; i < slow_calls; ++i) {
    lib::Call call{.name = "execute_http",
                   .args = json{{"request", {{"method", "GET"}, {"url", server.url()}, {"timeoutMs", 300000}}}},
                   .reply = lib::Reply([&slow_answers](bool, json) { ++slow_answers; }),
                   .app = &app};
    ASSERT_TRUE(lib::dispatch_command(std::move(call)));
  }
  // Every thread of the general pool is waiting on the server and the rest of the calls are queued.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (lib::blocking_pool_stats().busy < lib::blocking_pool_limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(lib::blocking_pool_stats().busy, lib::blocking_pool_limit);

  auto listed = std::make_shared<std::promise<std::pair<bool, json>>>();
  auto listing = listed->get_future();
  lib::Call list{.name = "folder_sync_list",
                 .args = json{{"root", root.text()}, {"dir", ""}},
                 .reply = lib::Reply([listed](bool ok, json value) { listed->set_value({ok, std::move(value)}); }),
                 .app = &app};
  ASSERT_TRUE(lib::dispatch_command(std::move(list)));
  const bool answered = listing.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the folder listing waited behind the network calls";
  EXPECT_EQ(slow_answers.load(), 0);  // answered while every slow call was still waiting
  if (answered) {
    const auto [ok, value] = listing.get();
    EXPECT_TRUE(ok) << value.dump();
  }

  // Closing the listener ends the slow calls; they leave no thread behind them busy.
  server.close();
  const auto drained = std::chrono::steady_clock::now() + 120s;
  while (slow_answers.load() < slow_calls && std::chrono::steady_clock::now() < drained) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(slow_answers.load(), slow_calls);
  if (!answered) listing.wait();
}

}  // namespace
}  // namespace ombrelan::folder_sync
