// Which addresses count as a model server on this computer, and the endpoint addresses made from them.

#include <gtest/gtest.h>

#include "lib/call.h"
#include "local_model/base_url.h"

namespace ombrelan::local_model {
namespace {

const std::string not_local = "Local models must run on this computer (localhost or 127.0.0.1).";
const std::string bad_scheme = "The local model URL must start with http:// or https://";

// The refusal text, or "" when accepted.
std::string refusal(const std::string& text) {
  try {
    local_base_url(text);
    return "";
  } catch (const lib::CommandError& error) {
    return error.what();
  }
}

TEST(LocalBaseUrl, AcceptsAddressesOnThisComputerAndNormalisesThem) {
  const std::pair<std::string, std::string> cases[] = {
      {" http://localhost:11434/v1/ ", "http://localhost:11434/v1/models"},
      {"\u00A0http://127.0.0.1:11434/v1//\u3000", "http://127.0.0.1:11434/v1/models"},
      {"http://localhost:1234", "http://localhost:1234/models"},
      {"http://LOCALHOST:11434/v1", "http://localhost:11434/v1/models"},
      {"HTTPS://127.0.0.1:443/v1", "https://127.0.0.1/v1/models"},
      {"http://127.8.9.10:1234/v1", "http://127.8.9.10:1234/v1/models"},
      {"http://[::1]:8080/v1", "http://[::1]:8080/v1/models"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/models"},
      // Other spellings of IPv4 addresses reach the client only in their four-number form.
      {"http://2130706433:1/v1", "http://127.0.0.1:1/v1/models"},
      {"http://0x7f.1/a/../v1", "http://127.0.0.1/v1/models"},
  };
  for (const auto& [text, models] : cases) {
    ASSERT_EQ(refusal(text), "") << text;
    EXPECT_EQ(endpoint(local_base_url(text), "models"), models) << text;
  }
  EXPECT_EQ(endpoint(local_base_url("http://localhost:1234/v1"), "chat/completions"),
            "http://localhost:1234/v1/chat/completions");
}

TEST(LocalBaseUrl, RefusesEverythingElseWithItsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://192.168.1.5:11434/v1", not_local},
      {"http://[::ffff:127.0.0.1]:8080/v1", not_local},
      {"http://[::2]/v1", not_local},
      {"http://localhost./v1", not_local},
      {"http://localhost.evil.example/v1", not_local},
      {"http://evil.localhost/v1", not_local},
      {"http://127.0.0.1.evil.example/v1", not_local},
      {"http://127.0.0.1@evil.example/v1", not_local},
      {"http://127.0.0.1:80@evil.example/v1", not_local},
      {"http://evil.example\\@127.0.0.1/v1", not_local},
      {"http://evil.example#@127.0.0.1", not_local},
      {"http://0.0.0.0:11434/v1", not_local},
      {"http://10.0.0.2/v1", not_local},
      {"ftp://localhost/v1", bad_scheme},
      {"localhost:11434", bad_scheme},
      {"file:///tmp/models", bad_scheme},
      {"127.0.0.1:11434", "Invalid local model URL: relative URL without a base"},
      {"http://localhost:99999/v1", "Invalid local model URL: invalid port number"},
      {"   ", "Invalid local model URL: relative URL without a base"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

}  // namespace
}  // namespace ombrelan::local_model
