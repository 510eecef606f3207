// The folder commands as the page calls them: through the dispatcher, JSON in and out.

#include <gtest/gtest.h>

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

// Sends the command through the dispatcher and gives back the reply's ok flag and JSON value.
std::pair<bool, json> call(const std::string& name, json args) { return test::dispatch_call(name, std::move(args)); }

TEST(FolderCommands, WriteListReadRemoveRoundTrip) {
  TempFolder root;
  // Holds a non-ASCII character, so the round trip also shows UTF-8 text passes unchanged through
  // write, list and read.
  const std::string content = "format: ombrelan.sync/1\nname: \"Caf\u00e9\"\n";
  EXPECT_EQ(call("folder_sync_write", {{"root", root.text()}, {"path", "api/get.request.yaml"}, {"content", content}}),
            std::make_pair(true, json(nullptr)));
  // An empty dir lists the whole root; the reply holds both the files and a skipped array, which
  // is empty here.
  EXPECT_EQ(call("folder_sync_list", {{"root", root.text()}, {"dir", ""}}),
            std::make_pair(true, json::parse(R"({"files":[{"path":"api/get.request.yaml","content":)" +
                                             json(content).dump() + R"(}],"skipped":[]})")));
  EXPECT_EQ(call("folder_sync_read", {{"root", root.text()}, {"path", "api/get.request.yaml"}}),
            std::make_pair(true, json(content)));
  EXPECT_EQ(call("folder_sync_remove", {{"root", root.text()}, {"path", "api/get.request.yaml"}}),
            std::make_pair(true, json(nullptr)));
  // After removal, reading still succeeds but yields null: a missing file is not an error.
  EXPECT_EQ(call("folder_sync_read", {{"root", root.text()}, {"path", "api/get.request.yaml"}}),
            std::make_pair(true, json(nullptr)));
}

TEST(FolderCommands, RejectsWithTheArgumentAndGatewayTexts) {
  TempFolder root;
  // Argument errors name the key and the command before the decoder's text; gateway errors such as
  // a relative root or an escaping path reach the page as their own text unchanged.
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
  // Lives on this test's stack, so the reply must run before dispatch_command returns; the
  // assertion just after checks that it did.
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

TEST(FolderCommands, FileWorkIsNotQueuedBehindAFullGeneralPool) {
  using namespace std::chrono_literals;
  TempFolder root;
  // Every thread of the general pool is held, as blocking network work (a gRPC call, a local model's
  // answer) holds them, and more jobs are queued.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // One hundred jobs more than the pool's thread limit, so every thread is busy and the rest wait
  // in the queue.
  constexpr std::size_t held_jobs = lib::blocking_pool_limit + 100;
  // Shared so each queued job keeps the counter alive for as long as the job itself lives.
  auto ended = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < held_jobs; ++i) {
    lib::post_blocking([released, ended] {
      released.wait();
      ++*ended;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // Waits up to 120 s for every pool thread to have picked up a held job before the folder command
  // is sent.
  while (lib::blocking_pool_stats().busy < lib::blocking_pool_limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(lib::blocking_pool_stats().busy, lib::blocking_pool_limit);

  test::NoApp app;
  // The promise is shared with the reply, so the reply can set it whenever it runs.
  auto listed = std::make_shared<std::promise<std::pair<bool, json>>>();
  auto listing = listed->get_future();
  lib::Call list{.name = "folder_sync_list",
                 .args = json{{"root", root.text()}, {"dir", ""}},
                 .reply = lib::Reply([listed](bool ok, json value) { listed->set_value({ok, std::move(value)}); }),
                 .app = &app};
  ASSERT_TRUE(lib::dispatch_command(std::move(list)));
  // The folder listing must answer within 60 s while every held job is still blocked.
  const bool answered = listing.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the folder listing waited behind the general pool's jobs";
  EXPECT_EQ(ended->load(), 0u);  // answered while every held job was still waiting
  if (answered) {
    const auto [ok, value] = listing.get();
    EXPECT_TRUE(ok) << value.dump();
  }

  // Releases all held jobs at once through the shared future each of them waits on.
  release.set_value();
  const auto drained = std::chrono::steady_clock::now() + 120s;
  while (ended->load() < held_jobs && std::chrono::steady_clock::now() < drained) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ended->load(), held_jobs);
  // If the listing never answered, this waits for its reply, so the command, which holds a pointer
  // to app, finishes before app goes out of scope.
  if (!answered) listing.wait();
}

}  // namespace
}  // namespace ombrelan::folder_sync
