/*
 * Checks string path arithmetic against POSIX path rules, and standard folder lookup from XDG
 * variables. Each case row gives an input with its expected normalize, basename, dirname and
 * extname results; resolve takes an explicit base folder, so its results do not depend on the
 * working folder.
 */
#include "shell/services/path_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ombrelan::shell {
namespace {

// Expected values as Node's path.posix gives them.
TEST(PathService, MatchesPosixPathArithmetic) {
  struct Case {
    std::string path, normalized, basename, dirname, extname;
  };
  // Traced: "a//b/../c/./d" normalizes by collapsing the double slash, cancelling b with .. and
  // dropping ., giving a/c/d, while dirname only cuts at the last slash and keeps the raw rest; a
  // trailing slash survives normalize, and a leading dot, as in .profile, is not an extension.
  const Case cases[] = {
      {"", ".", "", ".", ""},
      {"/", "/", "", "/", ""},
      {"//", "/", "", "/", ""},
      {"a/", "a/", "a", ".", ""},
      {"/a/b/", "/a/b/", "b", "/a", ""},
      {"a//b/../c/./d", "a/c/d", "d", "a//b/../c/.", ""},
      {"../../a", "../../a", "a", "../..", ""},
      {"/../a", "/a", "a", "/..", ""},
      {"a/..", ".", "..", "a", ""},
      {"a/../", "./", "..", "a", ""},
      {"/x/.profile", "/x/.profile", ".profile", "/x", ""},
      {"a.b.", "a.b.", "a.b.", ".", "."},
      {"..", "..", "..", ".", ""},
      {"/a//b", "/a/b", "b", "/a/", ""},
      {"file.tar.gz", "file.tar.gz", "file.tar.gz", ".", ".gz"},
      {"dir.d/", "dir.d/", "dir.d", ".", ".d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_normalize(c.path), c.normalized) << c.path;
    EXPECT_EQ(path_basename(c.path), c.basename) << c.path;
    EXPECT_EQ(path_dirname(c.path), c.dirname) << c.path;
    EXPECT_EQ(path_extname(c.path), c.extname) << c.path;
  }
  EXPECT_EQ(path_basename("/d/a.txt/", ".txt"), "a");
  EXPECT_EQ(path_basename("aaa", "aaa"), "");

  const std::vector<std::string> join_parts{"a", "", "../b", "/c/"};
  // Empty parts are skipped and the rest joined and normalized: a/../b/c/ becomes b/c/, keeping
  // the trailing slash; joining nothing yields ".".
  EXPECT_EQ(path_join(join_parts), "b/c/");
  EXPECT_EQ(path_join({}), ".");

  const std::vector<std::vector<std::string>> resolve_cases{{"a", "/b", "c/.."}, {"x"}, {}, {"/a/b/", ".."}, {"/.."}};
  // Resolving works from the right until an absolute part: [a, /b, c/..] stops at /b and gives /b;
  // with no absolute part the base /tmp is prefixed; .. above the root stays at /.
  const std::string resolved[] = {"/b", "/tmp/x", "/tmp", "/a", "/"};
  for (size_t i = 0; i < resolve_cases.size(); ++i) EXPECT_EQ(path_resolve(resolve_cases[i], "/tmp"), resolved[i]);
  EXPECT_TRUE(path_is_absolute("/a"));
  EXPECT_FALSE(path_is_absolute("a/b"));
}

TEST(PathService, StandardFoldersFollowXdgSettings) {
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("XDG_DATA_HOME", "/dat", 1);
  // GLib reads the variables once per process; these are the first reads in this test program.
  EXPECT_EQ(resolve_directory("config", "com.kavro.desktop"), "/cfg");
  // appConfig appends the identifier to the config folder and appLog goes under the data folder
  // with logs added, while an unknown name gives no path.
  EXPECT_EQ(resolve_directory("appConfig", "com.kavro.desktop"), "/cfg/com.kavro.desktop");
  EXPECT_EQ(resolve_directory("appLog", "com.kavro.desktop"), "/dat/com.kavro.desktop/logs");
  EXPECT_EQ(resolve_directory("nowhere", "com.kavro.desktop"), std::nullopt);
}

}  // namespace
}  // namespace ombrelan::shell
