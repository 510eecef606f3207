/*
 * Tests how a link is taken from process arguments and how a running instance accepts a link
 * handed over by a later start. link_from_arguments gets the argument vector and the scheme name;
 * the cases expect a link only when exactly one argument follows the program path and that
 * argument uses the scheme.
 */
#include "shell/services/deep_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrelan::shell {
namespace {

TEST(DeepLink, OnlyASingleArgumentOfTheSchemeIsALink) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> link;
  };
  // Traced: the scheme matches in any case and comes back lowercased, surrounding whitespace is
  // trimmed and a control byte is percent-encoded, while invalid UTF-8, a host with a space, a
  // longer lookalike scheme, extra arguments or an empty argument give no link.
  const Case cases[] = {
      {{"/usr/bin/ombrelan"}, std::nullopt},
      {{}, std::nullopt},
      {{"/usr/bin/ombrelan", "ombrelan://workspaces/abc"}, "ombrelan://workspaces/abc"},
      {{"ombrelan", "ombrelan:requests/r1?x=1#f"}, "ombrelan:requests/r1?x=1#f"},
      {{"ombrelan", "OMBRELAN://workspaces/abc"}, "ombrelan://workspaces/abc"},
      {{"ombrelan", "  ombrelan://workspaces/abc\n"}, "ombrelan://workspaces/abc"},
      {{"ombrelan", "ombrelan://workspaces/a\x01z"}, "ombrelan://workspaces/a%01z"},
      {{"ombrelan", "https://example.com/"}, std::nullopt},
      {{"ombrelan", "ombrelanx://workspaces/abc"}, std::nullopt},
      {{"ombrelan", "ombrelan://workspaces/abc", "ombrelan://workspaces/def"}, std::nullopt},
      {{"ombrelan", "--flag", "ombrelan://workspaces/abc"}, std::nullopt},
      {{"ombrelan", "workspaces"}, std::nullopt},
      {{"ombrelan", "ombrelan://bad host/x"}, std::nullopt},
      {{"ombrelan", "ombrelan://workspaces/\xff\xfe"}, std::nullopt},
      {{"ombrelan", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_from_arguments(c.arguments, "ombrelan"), c.link)
        << (c.arguments.size() > 1 ? c.arguments[1] : "(no argument)");
  }
}

TEST(DeepLink, SecondStartReplacesTheCurrentLinkOnlyWithALink) {
  DeepLinkService service("ombrelan");
  const std::vector<std::string> start{"ombrelan", "ombrelan://workspaces/a"};
  service.start(start);
  EXPECT_EQ(service.current(), "ombrelan://workspaces/a");

  const std::vector<std::string> two{"ombrelan", "ombrelan://workspaces/b", "x"};
  // Three arguments are not a link, so hand_over returns nothing and the current link stays; the
  // program path in the first argument is not compared, as the next call shows.
  EXPECT_EQ(service.hand_over(two), std::nullopt);
  EXPECT_EQ(service.current(), "ombrelan://workspaces/a");

  const std::vector<std::string> one{"/other/path/ombrelan", "ombrelan://workspaces/c"};
  EXPECT_EQ(service.hand_over(one), "ombrelan://workspaces/c");
  EXPECT_EQ(service.current(), "ombrelan://workspaces/c");
}

}  // namespace
}  // namespace ombrelan::shell
