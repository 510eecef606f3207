/*
 * Tests two rendering choices: whether a device folder counts as a usable GPU given a software-GL
 * setting, and which engine environment settings are applied with or without a GPU, leaving out
 * any the user already set.
 */
#include "shell/window/rendering.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace ombrelan::shell {
namespace {

namespace fs = std::filesystem;

TEST(Rendering, AGpuIsARenderNodeUnlessSoftwareGlIsForced) {
  // mkdtemp fills in the XXXXXX in place, so the name is held in a mutable string and a null
  // return means no folder was made.
  std::string name = (fs::temp_directory_path() / "ombrelan-dri-XXXXXX").string();
  ASSERT_NE(::mkdtemp(name.data()), nullptr);
  const fs::path with_node = fs::path(name) / "with-node";
  const fs::path card_only = fs::path(name) / "card-only";
  fs::create_directories(with_node);
  fs::create_directories(card_only);
  // Only the file names matter; one byte is written just to create each file.
  std::ofstream(with_node / "card0").put('\0');
  std::ofstream(with_node / "renderD128").put('\0');
  std::ofstream(card_only / "card0").put('\0');

  struct Case {
    fs::path folder;
    const char* software_gl;
    bool gpu;
  };
  // A render node (renderD128) means a GPU unless software GL is set to "1" or "true"; unset,
  // empty or "0" keep it, and a card alone or a missing folder gives none.
  const Case cases[] = {
      {with_node, nullptr, true},
      {with_node, "", true},
      {with_node, "0", true},
      {with_node, "1", false},
      {with_node, "true", false},
      {card_only, nullptr, false},
      {fs::path(name) / "missing", nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gpu_available(c.folder, c.software_gl), c.gpu)
        << c.folder << " LIBGL_ALWAYS_SOFTWARE=" << (c.software_gl ? c.software_gl : "(unset)");
  }
  fs::remove_all(name);
}

TEST(Rendering, WithoutAGpuTheEngineSkipsItsGlSetUpUnlessTheUserSaidOtherwise) {
  const auto names = [](const std::vector<std::pair<std::string, std::string>>& settings) {
    std::set<std::string> set;
    // Each pair becomes "name=value" in a set, so the comparison ignores order.
    for (const auto& [name, value] : settings) set.insert(name + "=" + value);
    return set;
  };
  const auto nothing_set = [](const char*) { return false; };
  // Reports only the DMABUF setting as already set, so the result is expected to lack it.
  const auto renderer_set = [](const char* name) { return std::string(name) == "WEBKIT_DISABLE_DMABUF_RENDERER"; };

  EXPECT_TRUE(engine_settings(true, nothing_set).empty());
  EXPECT_EQ(names(engine_settings(false, nothing_set)),
            (std::set<std::string>{"WEBKIT_DISABLE_DMABUF_RENDERER=1", "WEBKIT_WEB_RENDER_DEVICE_FILE=/dev/null"}));
  EXPECT_EQ(names(engine_settings(false, renderer_set)),
            (std::set<std::string>{"WEBKIT_WEB_RENDER_DEVICE_FILE=/dev/null"}));
}

}  // namespace
}  // namespace ombrelan::shell
