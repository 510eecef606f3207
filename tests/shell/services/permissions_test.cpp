/*
 * Tests the command access list that gates calls from web pages: which commands exist, that each
 * passes for the main window on a local page, that anything else or any other caller is refused
 * with a fixed message, and the glob matching that decides which URLs the opener may open. Command
 * names take the form plugin:service|command, and one test counts them per service.
 */
#include "shell/services/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace ombrelan::shell {
namespace {

// A call from the window labelled main; the second field is true for a local page, and the refusal
// cases with false show it is required.
constexpr CallOrigin kMainLocal{"main", true};

TEST(Permissions, EveryAllowedCommandPassesForMainWindowOnLocalPage) {
  std::set<std::string_view> names;
  for (const auto& command : allowed_commands()) {
    EXPECT_EQ(check_permission(command.name, kMainLocal), std::nullopt) << command.name;
    names.insert(command.name);
  }
  // Counting distinct names catches a duplicate entry as well as a missing or added command.
  EXPECT_EQ(names.size(), 101u);
}

TEST(Permissions, ServicesGetExactlyTheirDefaultCommands) {
  std::map<std::string, int> per_service;
  for (const auto& command : allowed_commands()) {
    // substr(7) skips the seven characters of "plugin:", and the service is what comes before the
    // '|', so plugin:window|title counts under window.
    auto name = command.name.substr(7);  // after "plugin:"
    per_service[std::string(name.substr(0, name.find('|')))]++;
  }
  const std::map<std::string, int> expected{{"app", 8},     {"deep-link", 1}, {"event", 4},  {"image", 5},
                                            {"menu", 22},   {"opener", 2},    {"path", 8},   {"process", 2},
                                            {"resources", 1}, {"tray", 12},   {"updater", 4}, {"webview", 4},
                                            {"window", 28}};
  EXPECT_EQ(per_service, expected);
}

TEST(Permissions, RefusesCommandsOutsideTheSetAndForeignCallers) {
  struct Case {
    std::string_view command;
    CallOrigin origin;
  };
  // Refused: commands left out of the set even for known services, a trailing space, a different
  // case, an empty command name, and an allowed command called from any window but main or from a
  // page that is not local; the label must match exactly, so main2 fails.
  const Case cases[] = {
      {"plugin:deep-link|register", kMainLocal},
      {"plugin:opener|open_path", kMainLocal},
      {"plugin:window|set_title", kMainLocal},
      {"plugin:window|set_size", kMainLocal},
      {"plugin:fs|read_file", kMainLocal},
      {"plugin:window|title ", kMainLocal},
      {"plugin:Window|title", kMainLocal},
      {"plugin:window|", kMainLocal},
      {"", kMainLocal},
      {"plugin:window|title", {"other", true}},
      {"plugin:window|title", {"main2", true}},
      {"plugin:window|title", {"", true}},
      {"plugin:window|title", {"main", false}},
      {"plugin:process|restart", {"main", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_permission(c.command, c.origin),
              "Command " + std::string(c.command) + " not allowed by ACL")
        << c.command << " from " << c.origin.window_label;
  }
}

TEST(Permissions, OpenerScopeMatchesWholeUrlAgainstItsGlobs) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/a?b#c", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:someone@example.com", true},
      {"tel:+4912345", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"ombrelan://workspaces/abc", false},
      {"javascript:alert(1)", false},
      {"example.com/page", false},
      {"/relative/path", false},
      {"HTTPS://example.com", false},
      {"Mailto:x@y", false},
      {" https://example.com", false},
      {"https:example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
  }
  EXPECT_EQ(opener_url_refusal("file:///etc/passwd"), "Not allowed to open url file:///etc/passwd");
}

TEST(Permissions, GlobMatching) {
  struct Case {
    std::string_view pattern, text;
    bool matches;
  };
  // '*' matches any run of characters including none; without a star, pattern and text must be
  // equal, so an empty pattern matches only empty text.
  const Case cases[] = {
      {"main", "main", true},   {"main", "mainx", false}, {"*", "", true},        {"a*b", "ab", true},
      {"a*b", "axxb", true},    {"a*b", "axxbc", false},  {"a*b*c", "abbcbc", true}, {"**", "x", true},
      {"a*", "b", false},       {"", "", true},           {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  // No catastrophic backtracking on a long text that almost matches.
  std::string long_text(20000, 'a');
  // The text has no b, so the match must fail, and it must answer without trying every way the
  // stars could split the 20000 letters.
  EXPECT_FALSE(glob_match("*a*a*a*a*a*b", long_text));
}

}  // namespace
}  // namespace ombrelan::shell
