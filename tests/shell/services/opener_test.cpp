/*
 * Tests opening URLs and revealing files through the desktop's default handlers, inside private
 * XDG folders so no real application starts. The fixture installs a shell script as the handler
 * and records what it was called with; the session bus address is cleared, which sends
 * reveal_item_in_dir down its folder-opening path. open_url_in_scope must refuse URLs outside its
 * scope, open_url_with_default_handler skips that check, and reveal_item_in_dir reports through a
 * callback with an optional error.
 */
#include "shell/services/opener.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ombrelan::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Private XDG folders in which a recorder script is the desktop's handler for https, http and
// mailto; the recorder writes its arguments, one a line, to a file.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "ombrelan-opener-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so name holds the created folder's path
    // afterwards.
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    root_ = name;
    fs::create_directories(root_ / "data/applications");
    fs::create_directories(root_ / "config");
    record_ = root_ / "record.txt";
    fs::path recorder = root_ / "recorder.sh";
    // The list is written to a .tmp file and then renamed into place, so a poll in recorded() sees
    // either no file or a complete list.
    std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << record_ << ".tmp\n"
                            << "mv " << record_ << ".tmp " << record_ << "\n";
    // owner_all makes the script executable for its owner, which the desktop entry's Exec line
    // needs.
    fs::permissions(recorder, fs::perms::owner_all);
    // The %u field code hands the URL over as a single argument, which the first test checks with
    // shell metacharacters.
    std::ofstream(root_ / "data/applications/recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n";
    std::ofstream(root_ / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
           "x-scheme-handler/http=recorder.desktop\nx-scheme-handler/mailto=recorder.desktop\n";
    // Each test runs in a process of its own, so GLib reads these fresh.
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root_ / "config").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override { fs::remove_all(root_); }

  // What the recorder was called with, waiting a little for it to run.
  std::string recorded(std::chrono::milliseconds wait = 5s) const {
    // Polls every 20 ms until the file appears or the wait ends; if it never appears the stream
    // fails and an empty string is returned.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!fs::exists(record_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::ifstream in(record_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_, record_;
};

TEST_F(Opener, OpensAllowedUrlAsOneArgumentOfTheDefaultHandler) {
  // Spaces, ';', $(...), '&' and quotes would all act in a shell; the record must hold the exact
  // URL on one line, showing it arrived as one argument.
  const std::string url = "https://example.com/a b;$(touch x)&c='d'";
  EXPECT_EQ(open_url_in_scope(url), std::nullopt);
  EXPECT_EQ(recorded(), url + "\n");
}

TEST_F(Opener, RefusesUrlsOutsideTheScopeAndOpensNothing) {
  // The scope compares the scheme case-sensitively, so uppercase HTTPS is refused too, with the
  // refusal naming the URL.
  for (const std::string url : {"file:///etc/passwd", "ombrelan://x", "relative/text", "HTTPS://example.com"}) {
    EXPECT_EQ(open_url_in_scope(url), "Not allowed to open url " + url);
  }
  // A short wait is enough here, because no call may have launched the handler.
  EXPECT_EQ(recorded(300ms), "");
}

TEST_F(Opener, HostEntryOpensWithoutScopeAndReportsMissingHandlers) {
  EXPECT_EQ(open_url_with_default_handler("mailto:a@example.com"), std::nullopt);
  EXPECT_EQ(recorded(), "mailto:a@example.com\n");
  // No handler is registered for tel, so the call returns an error message beginning with the
  // quoted URL.
  auto failure = open_url_with_default_handler("tel:+123");
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->starts_with("Could not open \"tel:+123\": ")) << *failure;
}

TEST_F(Opener, RevealFallsBackToOpeningTheFolder) {
  // No session bus here: the folder is opened with the default handler for folders.
  std::ofstream(root_ / "data/applications/files.desktop")
      << "[Desktop Entry]\nType=Application\nName=Files\nExec=" << (root_ / "recorder.sh").string()
      << " %u\nMimeType=inode/directory;\n";
  std::ofstream(root_ / "config/mimeapps.list", std::ios::app) << "inode/directory=files.desktop\n";
  fs::path item = root_ / "data/applications/files.desktop";

  std::optional<std::optional<std::string>> result;
  reveal_item_in_dir(item, [&](std::optional<std::string> outcome) { result = outcome; });
  // The callback may run later, so the main context is iterated until it fires or 5 s pass; the
  // outer optional tells whether it ran, the inner one holds any error.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!result && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(recorded(), (root_ / "data/applications").string() + "\n");  // GIO hands local files over as paths

  std::optional<std::optional<std::string>> missing;
  // A missing item is checked without iterating the main context, so its callback must have run
  // before reveal_item_in_dir returned.
  reveal_item_in_dir(root_ / "nope", [&](std::optional<std::string> outcome) { missing = outcome; });
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "The item \"" + (root_ / "nope").string() + "\" does not exist");
}

}  // namespace
}  // namespace ombrelan::shell
