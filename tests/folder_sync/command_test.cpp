// The folder commands as the page calls them: through the dispatcher, JSON in and out.

#include <gtest/gtest.h>

#include "folder_sync/temp_folder.h"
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

}  // namespace
}  // namespace ombrelan::folder_sync
