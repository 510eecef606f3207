#pragma once
// Runs one command as the page calls it: through the dispatcher, JSON in and out.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/dispatch.h"

namespace ombrelan::test {

// The application handle of a test: there is no opener.
class NoApp final : public lib::AppHandle {
 public:
  std::optional<std::string> open_url(const std::string&) override { return "no opener here"; }
};

// The call's answer: (true, result) or (false, rejection). Fails the test when the name is not a
// command or no answer comes within 30 s.
inline std::pair<bool, nlohmann::ordered_json> dispatch_call(const std::string& name, nlohmann::ordered_json args) {
  using json = nlohmann::ordered_json;
  static NoApp app;
  auto answer = std::make_shared<std::promise<std::pair<bool, json>>>();
  auto future = answer->get_future();
  lib::Call call{.name = name,
                 .args = std::move(args),
                 .reply = lib::Reply([answer](bool ok, json value) { answer->set_value({ok, std::move(value)}); }),
                 .app = &app};
  EXPECT_TRUE(lib::dispatch_command(std::move(call)));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

}  // namespace ombrelan::test
