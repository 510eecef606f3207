#include <gtest/gtest.h>

#include <random>

#include "common/base64.h"

namespace ombrelan::common {
namespace {

using namespace std::string_view_literals;

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), std::string(bytes)) << text;
  }
  EXPECT_EQ(base64_encode(std::string("\xFB\xFF\x00", 3)), "+/8A");
  EXPECT_EQ(base64_decode("+/8A"), std::string("\xFB\xFF\x00", 3));
}

TEST(Base64, RefusesEverythingButCanonicalStandardText) {
  const std::string_view refused[] = {
      "abc",       // missing padding
      "Zg",        "Zg=",  "Zm8",
      "Zh==",      // trailing bits of the last character not zero
      "Zm9=",      // same, one padding character
      "Zg==Zg==",  // padding in the middle
      "Z===",      "====", "=Zg=", "Zg=a",
      "Zm9v\n",    "Zm9v Zm9v", " Zm9v", "Zm\r\n9v",
      "-_8A",      // URL-safe alphabet
      "Zm9v\0\0\0\0"sv, "Zm\xC3\xA9",  // bytes outside the alphabet
  };
  for (const auto text : refused) EXPECT_EQ(base64_decode(text), std::nullopt) << text;
}

TEST(Base64, RoundTripsRandomBytes) {
  std::mt19937 random(12345);
  for (std::size_t size = 0; size < 200; ++size) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    const auto text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64_decode(text), bytes) << size;
  }
}

}  // namespace
}  // namespace ombrelan::common
