/*
 * Drives the updater's page commands end to end. A fixture registers them with a service pointed
 * at a local HTTPS peer that serves a signed feed and package, then routes each call through the
 * registry and waits for its asynchronous reply. A recording page captures the progress callbacks
 * sent during download. Tests check both the reply and the event stream, and that bad arguments
 * touch neither the program file nor the package.
 */
#include "shell/updater/updater_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "shell/updater/https_peer.h"
#include "shell/updater/signing_keys.h"

namespace ombrelan::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

class RecordingPage final : public Page {
 public:
  const std::string& window_label() const override { return label_; }
  std::string url() const override { return "ombrelan://localhost/index.html"; }
  bool is_app_page() const override { return true; }
  // Callbacks may arrive from the thread doing the download while the test reads them, so both
  // sides take the lock and callbacks() returns a copy.
  void run_callback(std::uint32_t id, json payload) override {
    std::lock_guard lock(mutex_);
    callbacks_.emplace_back(id, std::move(payload));
  }
  GtkWindow* gtk_window() override { return nullptr; }
  WebKitWebView* web_view() override { return nullptr; }

  std::vector<std::pair<std::uint32_t, json>> callbacks() {
    std::lock_guard lock(mutex_);
    return callbacks_;
  }

 private:
  std::string label_ = "main";
  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, json>> callbacks_;
};

class NoOpener final : public lib::AppHandle {
 public:
  // Returns an error text instead of opening anything.
  std::optional<std::string> open_url(const std::string&) override { return "no opener in tests"; }
};

struct Answer {
  bool ok = false;
  json value;
};

class UpdaterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program file starts as "old", so a successful install shows up as a change of its text.
    executable_ = dir_.path() / "ombrelan";
    test::write_file(executable_, "old");
    updater::Settings settings;
    settings.endpoint = peer_.url("/download/desktop/latest/latest.json");
    settings.public_key = keys_.public_key_base64();
    settings.current_version = "0.1.0";
    settings.executable = executable_;
    settings.test_ca_file = peer_.ca_file();
    register_updater_commands(registry_, std::make_shared<UpdaterService>(settings));

    // This script is 9 + 1 + 8 + 1 = 19 bytes, the contentLength the Started event must report.
    const std::string package = "#!/bin/sh\necho new\n";
    json feed = {{"version", "0.2.0"},
                 {"platforms",
                  {{updater::current_target(), {{"url", peer_.url("/package")}, {"signature", keys_.sign(package)}}}}}};
    peer_.set("/download/desktop/latest/latest.json", {200, feed.dump(), {}});
    peer_.set("/package", {200, package, {}});
  }

  Answer call(const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    // The promise is shared with the reply, so it outlives this call if the reply comes late from
    // another thread.
    lib::Reply reply([promise](bool ok, json value) { promise->set_value({ok, std::move(value)}); });
    registry_.route(lib::Call{name, std::move(args), reply, &opener_}, page_);
    // A missing reply fails the test after 30 seconds and yields a default Answer with ok false,
    // instead of blocking forever.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    return answer.get();
  }

  test::SigningKeys keys_;
  test::HttpsPeer peer_;
  test::TempDir dir_;
  fs::path executable_;
  ServiceRegistry registry_;
  NoOpener opener_;
  std::shared_ptr<RecordingPage> page_ = std::make_shared<RecordingPage>();
};

TEST_F(UpdaterCommands, CheckThenDownloadAndInstallReportingProgressToThePage) {
  Answer found = call("plugin:updater|check", json::object());
  ASSERT_TRUE(found.ok) << found.value;
  EXPECT_EQ(found.value["version"], "0.2.0");
  EXPECT_EQ(found.value["currentVersion"], "0.1.0");

  // The rid from the check names the update, and onEvent 7 is the callback id every event must
  // carry.
  Answer installed = call("plugin:updater|download_and_install", {{"rid", found.value["rid"]}, {"onEvent", 7}});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_TRUE(installed.value.is_null());
  EXPECT_EQ(test::read_file(executable_), "#!/bin/sh\necho new\n");

  auto callbacks = page_->callbacks();
  // The minimum is a Started event, one progress event and Finished.
  ASSERT_GE(callbacks.size(), 3u);
  for (const auto& [id, payload] : callbacks) EXPECT_EQ(id, 7u);
  EXPECT_EQ(callbacks.front().second["event"], "Started");
  EXPECT_EQ(callbacks.front().second["data"]["contentLength"], 19);
  EXPECT_EQ(callbacks.back().second, json({{"event", "Finished"}}));
}

TEST_F(UpdaterCommands, RejectsBadArgumentsAndUnknownUpdates) {
  struct Case {
    const char* name;
    json args;
    const char* error;
  } cases[] = {
      {"plugin:updater|download", json::object(), "invalid args `rid` for command `plugin:updater|download`"},
      {"plugin:updater|download", {{"rid", "1"}}, "invalid type: string \"1\", expected an unsigned 64-bit integer"},
      {"plugin:updater|download_and_install", {{"rid", 1}}, "invalid args `onEvent`"},
      {"plugin:updater|download", {{"rid", 1}, {"onEvent", 1ull << 40}}, "expected a callback id"},
      {"plugin:updater|install", {{"rid", 42}}, "The update was not found; check for updates again."},
  };
  // Each case fails on its arguments, or on an rid no check has produced, and must answer with an
  // error text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (" " + c.args.dump()));
    Answer answer = call(c.name, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_THAT(answer.value.get<std::string>(), HasSubstr(c.error));
  }
  EXPECT_EQ(test::read_file(executable_), "old");
  // No case reaches the package, so the peer sees no request for it and the program keeps its
  // "old" text.
  EXPECT_EQ(peer_.hits("/package"), 0);
}

}  // namespace
}  // namespace ombrelan::shell
