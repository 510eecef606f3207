#include <gtest/gtest.h>

#include "common/quote.h"
#include "common/status_text.h"
#include "common/utf8.h"

namespace ombrelan::common {
namespace {

using namespace std::string_view_literals;

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"GE T", R"("GE T")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\0\t\r\n"sv, R"("\0\t\r\n")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"\xC2\x80\xC2\x9F", R"("\u{80}\u{9f}")"},          // C1 controls
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable text kept
      {"'", R"("'")"},
      {"a\xFF" "b\xE2\x82", R"("a\x{ff}b\x{e2}\x{82}")"},  // bytes that are not UTF-8
  };
  for (const auto& [value, quoted] : cases) EXPECT_EQ(quote(value), quoted);
}

TEST(Utf8, ValidatesAndRepairsEachIllFormedSubpart) {
  struct Case {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii text that is longer than eight", true, "plain ascii text that is longer than eight"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xE2\x82" "x", false, "\xEF\xBF\xBD" "x"},                // truncated sequence: one U+FFFD
      {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},                     // truncated at the end
      {"0123456789\x80", false, "0123456789\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_is_valid(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(StatusText, CodeAndReasonPhrase) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(status_text(207), "207 Multi-Status");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  EXPECT_EQ(status_text(100), "100 Continue");
  EXPECT_EQ(status_text(511), "511 Network Authentication Required");
  EXPECT_EQ(status_text(299), "299");
  EXPECT_EQ(status_text(306), "306");
  EXPECT_EQ(status_text(599), "599");
  EXPECT_EQ(status_text(0), "0");
  EXPECT_EQ(status_text(65535), "65535");
  EXPECT_EQ(reason_phrase(302), "Found");
  EXPECT_EQ(reason_phrase(509), "");
}

}  // namespace
}  // namespace ombrelan::common
