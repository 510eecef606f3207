// The commands as the page calls them: through the dispatcher, JSON in and out.

#include <gtest/gtest.h>

#include "support/dispatch_call.h"
#include "local_model/fake_model_server.h"

namespace ombrelan::test {
namespace {

using json = nlohmann::ordered_json;

std::pair<bool, json> call(const std::string& name, json args) { return dispatch_call(name, std::move(args)); }

TEST(LocalModelCommands, RejectBadArgumentsWithTheReaderTexts) {
  const std::string chat = "invalid args `request` for command `local_model_chat`: ";
  const json bad_flag = {{"baseUrl", "http://127.0.0.1:1/v1"}, {"model", "m"}, {"prompt", "p"}, {"json", "yes"}};
  const std::pair<std::pair<std::string, json>, std::string> cases[] = {
      {{"local_model_list", json::object()},
       "invalid args `baseUrl` for command `local_model_list`: command local_model_list missing required key baseUrl"},
      {{"local_model_list", {{"baseUrl", 1}}},
       "invalid args `baseUrl` for command `local_model_list`: invalid type: integer `1`, expected a string"},
      {{"local_model_chat", json::object()}, chat + "command local_model_chat missing required key request"},
      {{"local_model_chat", {{"request", "x"}}}, chat + "invalid type: string \"x\", expected an object"},
      {{"local_model_chat", {{"request", {{"baseUrl", "x"}, {"model", "m"}}}}}, chat + "missing field `prompt`"},
      {{"local_model_chat", {{"request", bad_flag}}},
       chat + "invalid type: string \"yes\", expected a boolean"},
      {{"local_model_chat", {{"request", json::array({"http://127.0.0.1:1/v1", "m"})}}},
       chat + "invalid length 2, expected an array of 4 or 5 values"},
  };
  for (const auto& [command, text] : cases) {
    EXPECT_EQ(call(command.first, command.second), std::make_pair(false, json(text))) << command.second.dump();
  }
}

TEST(LocalModelCommands, ResolveWithTheModelListAndTheAnswerRecord) {
  FakeModelServer server;
  EXPECT_EQ(call("local_model_list", {{"baseUrl", server.base_url()}}),
            std::make_pair(true, json::array({"llama3.1", "qwen2.5"})));

  const json request = {{"baseUrl", server.base_url()}, {"model", " qwen2.5"}, {"system", nullptr},
                        {"prompt", "hello"}, {"json", false}, {"extra", 1}};
  EXPECT_EQ(call("local_model_chat", {{"request", request}}),
            std::make_pair(true, json{{"text", "echo: hello"}, {"model", "qwen2.5"}}));
  // The same record as an array of its fields in declared order.
  const json positional = json::array({server.base_url(), "llama3.1", "Be brief.", "hi", true});
  EXPECT_EQ(call("local_model_chat", {{"request", positional}}),
            std::make_pair(true, json{{"text", "echo: hi"}, {"model", "llama3.1"}}));
  EXPECT_EQ(json::parse(server.requests().back().body)["messages"][0]["content"], "Be brief.");

  EXPECT_EQ(call("local_model_chat", {{"request", {{"baseUrl", "http://192.168.1.5/v1"}, {"model", "m"}, {"prompt", ""}}}}),
            std::make_pair(false, json("Local models must run on this computer (localhost or 127.0.0.1).")));
}

}  // namespace
}  // namespace ombrelan::test
