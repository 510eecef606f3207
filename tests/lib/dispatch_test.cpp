#include "lib/dispatch.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrelan::lib {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Answers of calls, in the order they arrive.
class Answers {
 public:
  Reply reply() {
    return Reply([this](bool ok, json value) {
      std::lock_guard lock(mutex_);
      answers_.push_back({ok, std::move(value)});
      arrived_.notify_all();
    });
  }
  std::vector<std::pair<bool, json>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 10s, [&] { return answers_.size() >= count; });
    return answers_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::pair<bool, json>> answers_;
};

class NoApp final : public AppHandle {
 public:
  std::optional<std::string> open_url(const std::string&) override { return "no opener here"; }
};
NoApp no_app;

Call make_call(std::string name, Answers& answers, json args = json::object()) {
  return Call{.name = std::move(name), .args = std::move(args), .reply = answers.reply(), .app = &no_app};
}

// Every task answers with its own command's name, after waiting `delayMs` when given.
asio::awaitable<json> echo_name(CommandArgs args, AppHandle&) {
  if (auto delay = args.optional_unsigned("delayMs")) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(*delay));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (args.optional_text("fail")) throw CommandError(args.text("fail"));
  co_return args.command();
}

json this_computer() { return "this-computer"; }

// The program's commands with every handler replaced by `task`, and the one that runs inline by `work`.
std::vector<Command> program_commands_running(CommandTask task, InlineCommand work) {
  std::vector<Command> table(program_commands().begin(), program_commands().end());
  for (Command& command : table) command.run = command.run.task != nullptr ? as_task(task) : inline_on_loop(work);
  return table;
}

// `table` with the command `name` run by `run`.
std::vector<Command> with_run(std::vector<Command> table, std::string_view name, CommandRun run) {
  for (Command& command : table) {
    if (command.name == name) command.run = run;
  }
  return table;
}

const std::vector<Command> echo_commands = program_commands_running(echo_name, this_computer);

// Every command of the table is found by its name and runs as its entry says: the device name inline,
// the others as tasks.
TEST(Dispatch, EveryCommandReachesItsOwnHandler) {
  for (const auto& command : echo_commands) {
    const std::string name(command.name);
    SCOPED_TRACE(name);
    Answers answers;
    ASSERT_TRUE(dispatch_command(make_call(name, answers), echo_commands));
    auto got = answers.wait_for(1);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0], std::make_pair(true, json(name == "folder_sync_device_name" ? "this-computer" : name)));
  }
}

// The keys of a command's arguments as the help shows them ({"root": text, "timeoutMs"?: unsigned}):
// those that must be given, in order.
std::vector<std::string> required_keys(std::string_view arguments) {
  std::vector<std::string> keys;
  for (std::size_t at = arguments.find('"'); at != std::string_view::npos; at = arguments.find('"', at + 1)) {
    const std::size_t end = arguments.find('"', at + 1);
    if (arguments.substr(end + 1, 1) != "?") keys.emplace_back(arguments.substr(at + 1, end - at - 1));
    at = end;
  }
  return keys;
}

// The program's own handlers read the arguments the help lists, in its order: with the first k of the
// required ones given, the call is refused naming the next, before any work starts. Text arguments are
// given as text; a record is only ever the one argument, so it is only left out.
TEST(Dispatch, EveryProgramCommandReadsTheArgumentsItsHelpLists) {
  for (const auto& command : program_commands()) {
    const std::string name(command.name);
    const std::vector<std::string> keys = required_keys(command.arguments);
    if (keys.empty()) {
      EXPECT_EQ(name, "folder_sync_device_name");
      EXPECT_EQ(command.run.task, nullptr);
      continue;
    }
    json args = json::object();
    for (const std::string& key : keys) {
      SCOPED_TRACE(name + " without " + key);
      Answers answers;
      ASSERT_TRUE(dispatch_command(make_call(name, answers, args)));
      auto got = answers.wait_for(1);
      ASSERT_EQ(got.size(), 1U);
      EXPECT_EQ(got[0], std::make_pair(false, json("invalid args `" + key + "` for command `" + name +
                                                   "`: command " + name + " missing required key " + key)));
      args[key] = "not-used";
    }
  }
}

TEST(Dispatch, OtherNamesAreLeftForTheShell) {
  using namespace std::string_literals;
  for (const std::string& name : {"Execute_http"s, "execute_http "s, "execute_"s, ""s, "folder_sync_device_namE"s,
                                  "plugin:app|version"s, "local_model_chats"s, "execute_http\0"s,
                                  "folder_sync_device_name\0x"s}) {
    SCOPED_TRACE(name);
    Answers answers;
    Call call = make_call(name, answers);
    EXPECT_FALSE(dispatch_command(std::move(call), echo_commands));
    EXPECT_EQ(call.name, name);  // untouched: the caller still owns it
    EXPECT_FALSE(call.reply.answered());
  }
  EXPECT_EQ(unknown_command_text("Execute_http"), "Command Execute_http not found");
}

TEST(Dispatch, DeviceNameAnswersBeforeDispatchReturns) {
  Answers answers;
  ASSERT_TRUE(dispatch_command(make_call("folder_sync_device_name", answers), echo_commands));
  ASSERT_EQ(answers.count(), 1U);
  EXPECT_EQ(answers.wait_for(1)[0], std::make_pair(true, json("this-computer")));
}

// A task and the inline command answer a failure alike: a command's own text as it is, anything else
// as an unexpected failure of the command named.
asio::awaitable<json> task_failing(CommandArgs args, AppHandle&) {
  if (args.optional_text("own")) throw CommandError("The folder is gone");
  throw std::runtime_error("disk on fire");
  co_return json();
}

TEST(Dispatch, TasksAndTheInlineCommandRejectFailuresAlike) {
  const std::vector<Command> own =
      with_run(with_run(echo_commands, "execute_http", as_task(task_failing)), "folder_sync_device_name",
               inline_on_loop([]() -> json { throw CommandError("The folder is gone"); }));
  const std::vector<Command> unexpected = with_run(own, "folder_sync_device_name", inline_on_loop([]() -> json {
                                                     throw std::runtime_error("disk on fire");
                                                   }));
  struct Case {
    const std::vector<Command>* commands;
    const char* name;
    json args;
    std::string text;
  };
  for (const Case& c : {
           Case{&own, "execute_http", {{"own", "yes"}}, "The folder is gone"},
           Case{&own, "execute_http", json::object(), "The command execute_http failed unexpectedly: disk on fire"},
           Case{&own, "folder_sync_device_name", json::object(), "The folder is gone"},
           Case{&unexpected, "folder_sync_device_name", json::object(),
                "The command folder_sync_device_name failed unexpectedly: disk on fire"},
       }) {
    SCOPED_TRACE(c.text);
    Answers answers;
    ASSERT_TRUE(dispatch_command(make_call(c.name, answers, c.args), *c.commands));
    EXPECT_EQ(answers.wait_for(1), (std::vector<std::pair<bool, json>>{{false, json(c.text)}}));
  }
}

TEST(Dispatch, RepliesArriveInCompletionOrder) {
  Answers answers;
  ASSERT_TRUE(dispatch_command(make_call("execute_http", answers, {{"delayMs", 400}, {"fail", "slow"}}), echo_commands));
  ASSERT_TRUE(dispatch_command(make_call("execute_http", answers, {{"delayMs", 1}, {"fail", "fast"}}), echo_commands));
  auto got = answers.wait_for(2);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], std::make_pair(false, json("fast")));
  EXPECT_EQ(got[1], std::make_pair(false, json("slow")));
}

TEST(Dispatch, ProgramStandInsReadArgumentsThenSayNotAvailable) {
  Answers answers;
  ASSERT_TRUE(dispatch_command(make_call("execute_http", answers)));
  ASSERT_TRUE(dispatch_command(make_call("local_model_list", answers, {{"baseUrl", "http://127.0.0.1:1"}})));
  auto got = answers.wait_for(2);
  ASSERT_EQ(got.size(), 2U);
  std::vector<json> texts = {got[0].second, got[1].second};
  std::sort(texts.begin(), texts.end());
  // Families plugged in answer for themselves; a stand-in never answers with success.
  for (const auto& [ok, value] : got) EXPECT_FALSE(ok && value.is_null());
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      json("invalid args `request` for command `execute_http`: command execute_http missing required "
                           "key request")),
            texts.end());
}

// Arguments as outside text, nested `levels` deep under `key` (nothing else is in them).
CallArgs deep_args(std::string_view key, std::size_t levels) {
  const std::string text = "{\"" + std::string(key) + "\":" + std::string(levels, '[') + std::string(levels, ']') +
                           ",\"request\":5}";
  auto args = call_args_from_text(text);
  EXPECT_TRUE(args.has_value());
  return args ? std::move(*args) : CallArgs{};
}

TEST(Dispatch, ArgumentsNestedTooDeepAreRefusedNamingTheirKey) {
  const std::string too_deep = "the value is nested more than 128 levels deep";
  const std::vector<Command> program(program_commands().begin(), program_commands().end());
  struct Case {
    std::size_t levels;  // of arrays under the key; the arguments object is one level more
    const std::vector<Command>* commands;
    std::string expected;  // an echo handler answers with the command's name
  };
  const Case cases[] = {
      {127, &echo_commands, "execute_http"},
      {128, &echo_commands, "invalid args `x` for command `execute_http`: " + too_deep},
      {1000000, &echo_commands, "invalid args `x` for command `execute_http`: " + too_deep},
      {1000000, &program, "invalid args `x` for command `execute_http`: " + too_deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    Answers answers;
    Call call{.name = "execute_http", .args = deep_args("x", c.levels), .reply = answers.reply(), .app = &no_app};
    ASSERT_TRUE(dispatch_command(std::move(call), *c.commands));
    auto got = answers.wait_for(1);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].second, json(c.expected));
  }
  // The same rule for a command that reads no arguments, and for arguments that are themselves too deep.
  const std::pair<std::string, std::string> others[] = {
      {"folder_sync_device_name", "invalid args `x` for command `folder_sync_device_name`: " + too_deep},
      {"folder_sync_list", "invalid args for command `folder_sync_list`: the arguments are nested more than 128 "
                           "levels deep"},
  };
  for (const auto& [name, text] : others) {
    SCOPED_TRACE(name);
    auto args = name == "folder_sync_list" ? call_args_from_text(std::string(1000000, '[') + std::string(1000000, ']'))
                                           : std::optional(deep_args("x", 1000000));
    ASSERT_TRUE(args.has_value());
    Answers answers;
    ASSERT_TRUE(dispatch_command(Call{.name = name, .args = std::move(*args), .reply = answers.reply(), .app = &no_app}));
    auto got = answers.wait_for(1);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0], std::make_pair(false, json(text)));
  }
}

TEST(Dispatch, AKeyGivenTwiceIsRefusedByEveryRecordNamingTheRecordAndTheKey) {
  const std::string chat = "invalid args `request` for command `local_model_chat`: ";
  const std::string http = "invalid args `request` for command `execute_http`: ";
  struct Case {
    const char* command;
    const char* args;  // as the page's text
    std::string expected;
  };
  const Case cases[] = {
      {"local_model_chat", R"({"request":{"baseUrl":"http://127.0.0.1:1/v1","model":"m","prompt":"a","prompt":"b"}})",
       chat + "duplicate field `prompt` in struct LocalModelChat"},
      // In the declared order, the first bad field is reported.
      {"local_model_chat", R"({"request":{"model":"m","model":"n"}})", chat + "missing field `baseUrl`"},
      // Keys the record does not read may repeat.
      {"local_model_chat", R"({"request":{"baseUrl":"ftp://h","model":"m","prompt":"p","x":1,"x":2}})",
       "The local model URL must start with http:// or https://"},
      {"execute_http", R"({"request":{"method":"GET","url":"http://127.0.0.1:1/","method":"POST"}})",
       http + "duplicate field `method` in struct HttpRequest"},
      {"execute_http", R"({"request":{"method":"GET","url":"u","headers":[{"name":"a","value":"1","name":"b"}]}})",
       http + "duplicate field `name` in struct HttpHeader"},
      {"execute_http", R"({"request":{"method":"GET","url":"u"},"request":{"method":"GET","url":"u"}})",
       http + "command execute_http got key request twice"},
      {"inspect_grpc_reflection", R"({"request":{"target":"a:1","timeoutMs":1,"timeoutMs":2}})",
       "invalid args `request` for command `inspect_grpc_reflection`: duplicate field `timeoutMs` in struct "
       "ReflectionRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto args = call_args_from_text(c.args);
    ASSERT_TRUE(args.has_value());
    Answers answers;
    ASSERT_TRUE(dispatch_command(Call{.name = c.command, .args = std::move(*args), .reply = answers.reply(), .app = &no_app}));
    auto got = answers.wait_for(1);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0], std::make_pair(false, json(c.expected)));
  }
}

TEST(Reply, AnswersOnceAndNeverLeavesTheCallHanging) {
  Answers answers;
  {
    Reply reply = answers.reply();
    Reply copy = reply;
    copy.resolve(1);
    reply.reject(std::string("late"));
    EXPECT_TRUE(reply.answered());
  }
  { Reply dropped = answers.reply(); }
  auto got = answers.wait_for(2);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], std::make_pair(true, json(1)));
  EXPECT_EQ(got[1], std::make_pair(false, json(Reply::unanswered_text)));
}

}  // namespace
}  // namespace ombrelan::lib
