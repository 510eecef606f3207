// Listing models and chatting against the fake model server: what is sent, and how answers and
// failures are read.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "lib/call.h"
#include "local_model/fake_model_server.h"
#include "local_model/local_model.h"

namespace ombrelan::local_model {
namespace {

using json = nlohmann::ordered_json;
using test::FakeModelServer;
using test::json_answer;
using test::Reply;

// The text a call fails with, or "" when it succeeds.
template <class F>
std::string failure(F&& call) {
  try {
    call();
    return "";
  } catch (const lib::CommandError& error) {
    return error.what();
  }
}

LocalModelChat chat_request(const std::string& base_url) {
  return LocalModelChat{.base_url = base_url, .model = "llama3.1", .system = "", .prompt = "Hi", .json = false};
}

TEST(ListModels, AsksTheModelsEndpointAndSortsTheTextIds) {
  FakeModelServer server;
  server.reply_with(json_answer(
      200, "OK", R"({"data":[{"id":"b"},{"id":"a"},{"name":"x"},{"id":7},"c",null,{"id":"B"},{"id":"a"}]})"));
  EXPECT_EQ(list_models(" " + server.base_url() + "/ "), (std::vector<std::string>{"B", "a", "a", "b"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line(), "GET /v1/models HTTP/1.1");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].field("content-type"));

  // The server's own default answer, reached by the name "localhost".
  FakeModelServer ollama({"qwen2.5", "llama3.1"});
  EXPECT_EQ(list_models("http://localhost:" + std::to_string(ollama.port()) + "/v1"),
            (std::vector<std::string>{"llama3.1", "qwen2.5"}));
}

TEST(ListModels, AnswersWithoutADataArrayGiveNoModels) {
  FakeModelServer server;
  for (const char* body : {R"({})", R"({"data":{"id":"a"}})", R"({"data":null})", R"([{"id":"a"}])", R"("data")"}) {
    server.reply_with(json_answer(200, "OK", body));
    EXPECT_EQ(list_models(server.base_url()), std::vector<std::string>{}) << body;
  }
}

TEST(ChatBody, IsCompactWithKeysInOrderAndLeavesOutWhatWasNotAskedFor) {
  struct Case {
    std::string system;
    bool json;
    std::string body;
  };
  const Case cases[] = {
      {"", false,
       R"({"messages":[{"content":" Hi ","role":"user"}],"model":"m","stream":false,"temperature":0.2})"},
      {" \t\n\u3000", false,
       R"({"messages":[{"content":" Hi ","role":"user"}],"model":"m","stream":false,"temperature":0.2})"},
      {"  Be brief. ", true,
       R"({"messages":[{"content":"  Be brief. ","role":"system"},{"content":" Hi ","role":"user"}],)"
       R"("model":"m","response_format":{"type":"json_object"},"stream":false,"temperature":0.2})"},
  };
  for (const auto& c : cases) {
    const LocalModelChat request{.base_url = "", .model = "m", .system = c.system, .prompt = " Hi ", .json = c.json};
    EXPECT_EQ(chat_body(request, "m"), c.body) << c.system;
  }
}

TEST(Chat, SendsOneCompletionRequestAndReadsTheAnswer) {
  FakeModelServer server;
  LocalModelChat request = chat_request(server.base_url());
  request.model = "  llama3.1 ";
  request.prompt = "Say \"hé\"";
  request.json = true;
  const LocalModelAnswer answer = chat(request);
  EXPECT_EQ(answer.text, "echo: Say \"hé\"");
  EXPECT_EQ(answer.model, "llama3.1");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line(), "POST /v1/chat/completions HTTP/1.1");
  EXPECT_EQ(requests[0].field("content-type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"messages":[{"content":"Say \"hé\"","role":"user"}],"model":"llama3.1",)"
            R"("response_format":{"type":"json_object"},"stream":false,"temperature":0.2})");
}

TEST(Chat, TakesTheServersModelNameOnlyWhenItIsText) {
  FakeModelServer server;
  const std::pair<std::string, LocalModelAnswer> cases[] = {
      {R"({"model":"llama3.1:8b","choices":[{"message":{"content":"x"}}]})", {"x", "llama3.1:8b"}},
      {R"({"model":3,"choices":[{"message":{"content":""}}]})", {"", "llama3.1"}},
      {R"({"choices":{"0":{"message":{"content":"by key"}}}})", {"by key", "llama3.1"}},
  };
  for (const auto& [body, expected] : cases) {
    server.reply_with(json_answer(200, "OK", body));
    const LocalModelAnswer answer = chat(chat_request(server.base_url()));
    EXPECT_EQ(answer.text, expected.text) << body;
    EXPECT_EQ(answer.model, expected.model) << body;
  }
}

TEST(Chat, ChecksTheAddressBeforeTheModelAndSendsNothingWhenRefused) {
  FakeModelServer server;
  LocalModelChat request = chat_request("http://10.0.0.2/v1");
  request.model = " \t";
  EXPECT_EQ(failure([&] { chat(request); }), "Local models must run on this computer (localhost or 127.0.0.1).");
  request.base_url = server.base_url();
  EXPECT_EQ(failure([&] { chat(request); }), "Pick a local model first.");
  EXPECT_TRUE(server.requests().empty());
}

TEST(Answers, FailuresOfTheServerGiveTheirTexts) {
  FakeModelServer server;
  const std::string big_json = [] {
    std::string body = R"({"choices":[{"message":{"content":"ok"}}]})";
    body.resize(answer_limit, ' ');  // white space after the value is still JSON
    return body;
  }();
  const std::pair<std::string, std::string> cases[] = {
      {json_answer(404, "Not Found", R"({"error":"model not found"})"),
       "The local model answered 404 Not Found: model not found"},
      {json_answer(500, "Internal Server Error", R"({"error":{"message":"out of memory","type":"x"}})"),
       "The local model answered 500 Internal Server Error: out of memory"},
      {json_answer(400, "Bad Request", "{}"), "The local model answered 400 Bad Request: request failed"},
      {json_answer(400, "Bad Request", R"({"error":{"code":1}})"),
       "The local model answered 400 Bad Request: request failed"},
      {json_answer(503, "Busy", R"({"error":{"message":7}})"),
       "The local model answered 503 Service Unavailable: request failed"},
      {json_answer(599, "Odd", R"(["error"])"), "The local model answered 599 <unknown status code>: request failed"},
      {test::answer(200, "OK", "<html><body>Hello</body></html>", "Content-Type: text/html\r\n"),
       "The local model answered 200 OK with something that is not JSON."},
      {test::answer(302, "Found", "", "Location: http://127.0.0.1:1/v1/chat/completions\r\n"),
       "The local model answered 302 Found with something that is not JSON."},
      {json_answer(500, "Internal Server Error", ""),
       "The local model answered 500 Internal Server Error with something that is not JSON."},
      {json_answer(200, "OK", R"({"choices":[]})"), "The local model's answer has no message."},
      {json_answer(200, "OK", R"({"choices":[{"message":{"content":null}}]})"),
       "The local model's answer has no message."},
      {json_answer(200, "OK", R"({"choices":[{"text":"old style"}]})"), "The local model's answer has no message."},
      {json_answer(200, "OK", R"({"choices":)" + std::string(100000, '[') + std::string(100000, ']') + "}"),
       "The local model answered 200 OK with JSON nested more than 128 levels deep."},
      {json_answer(200, "OK", big_json), ""},
      {json_answer(200, "OK", big_json + " "), "The local model's answer is too large."},
  };
  for (const auto& [reply, text] : cases) {
    server.reply_with(reply);
    EXPECT_EQ(failure([&] { chat(chat_request(server.base_url())); }), text) << reply.substr(0, 200);
  }
  // Every call sent exactly one request: none was retried and the redirect was not followed.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST(Answers, ABodyFarPastTheLimitIsNotReadToTheEnd) {
  FakeModelServer server;
  // Announces far more than it sends, then waits: the client must stop at the limit, not wait for the rest.
  server.reply_with([](const test::ReceivedRequest&) {
    return Reply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n" + std::string(answer_limit + 1, ' '),
                 .hang = true};
  });
  EXPECT_EQ(failure([&] { list_models(server.base_url()); }), "The local model's answer is too large.");
}

TEST(Transport, AConnectionThatFailsOrBreaksMeansTheServerCouldNotBeReached) {
  const std::string unreachable = "Could not reach the local model. Is Ollama or LM Studio running?";
  test::ClosedPort closed;
  EXPECT_EQ(failure([&] { list_models("http://127.0.0.1:" + std::to_string(closed.port()) + "/v1"); }), unreachable);

  // Each server reads the whole request, then ends the connection at some point of its answer.
  const std::pair<const char*, std::string> broken[] = {
      {"closes without answering", ""},
      {"closes inside the head", "HTTP/1.1 200 OK\r\nContent-Len"},
      {"cuts a counted body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"choices\":"},
      {"cuts a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{\"choices\":"},
  };
  FakeModelServer server;
  for (const auto& [what, bytes] : broken) {
    server.reply_with(bytes);
    EXPECT_EQ(failure([&] { chat(chat_request(server.base_url())); }), unreachable) << what;
    EXPECT_EQ(failure([&] { list_models(server.base_url()); }), unreachable) << what;
  }
}

TEST(Transport, OtherFailuresGiveTheirTexts) {
  FakeModelServer gzip;  // says gzip, but the body is not
  gzip.reply_with(test::answer(200, "OK", "not gzip at all", "Content-Encoding: gzip\r\n"));
  EXPECT_EQ(failure([&] { list_models(gzip.base_url()); }), "error decoding response body");

  FakeModelServer slow;
  slow.reply_with([](const test::ReceivedRequest&) { return Reply{.bytes = "HTTP/1.1 200 OK\r\n", .hang = true}; });
  const ClientOptions short_limit{std::chrono::milliseconds(300)};
  EXPECT_EQ(failure([&] { chat(chat_request(slow.base_url()), short_limit); }),
            "The local model took too long to answer.");
}

TEST(Transport, CredentialsInTheAddressStayOutOfErrorTexts) {
  FakeModelServer other;  // answers, but not in HTTP
  other.reply_with(std::string("SSH-2.0-OpenSSH_9.2\r\n"));
  const std::string base = "http://user:secret@127.0.0.1:" + std::to_string(other.port()) + "/v1";
  EXPECT_EQ(failure([&] { list_models(base); }),
            "error sending request for url (http://127.0.0.1:" + std::to_string(other.port()) + "/v1/models)");
}

TEST(Transport, ProxySettingsAreNotUsedForTheLocalServer) {
  FakeModelServer server;
  test::ClosedPort proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::setenv("ALL_PROXY", proxy_url.c_str(), 1);
  const auto models = list_models(server.base_url());
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(models, (std::vector<std::string>{"llama3.1", "qwen2.5"}));
}

}  // namespace
}  // namespace ombrelan::local_model
