#include "local_model/fake_model_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace ombrelan::test {

using json = nlohmann::ordered_json;

std::string json_answer(int code, std::string_view reason, std::string_view body) {
  return answer(code, reason, body, "Content-Type: application/json\r\n");
}

FakeModelServer::FakeModelServer(std::vector<std::string> models)
    : models_(std::move(models)), server_([this](const ReceivedRequest& request) { return serve(request); }) {}

std::string FakeModelServer::base_url() const { return server_.url("/v1"); }

void FakeModelServer::reply_with(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeModelServer::reply_with(std::string raw) {
  reply_with([raw = std::move(raw)](const ReceivedRequest&) { return Reply{raw}; });
}

Reply FakeModelServer::serve(const ReceivedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (script_) return (*script_)(request);
  }
  const std::string line = request.request_line();
  if (line == "GET /v1/models HTTP/1.1") {
    json data = json::array();
    for (const auto& id : models_) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "library"}});
    return Reply{json_answer(200, "OK", json{{"object", "list"}, {"data", data}}.dump())};
  }
  if (line == "POST /v1/chat/completions HTTP/1.1") {
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.contains("messages") || body["messages"].empty()) {
      return Reply{json_answer(400, "Bad Request", R"({"error":{"message":"invalid request"}})")};
    }
    const json answer_body = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion"},
        {"model", body.value("model", "")},
        {"choices",
         {{{"index", 0},
           {"message", {{"role", "assistant"}, {"content", "echo: " + body["messages"].back().value("content", "")}}},
           {"finish_reason", "stop"}}}}};
    return Reply{json_answer(200, "OK", answer_body.dump())};
  }
  return Reply{json_answer(404, "Not Found", R"({"error":"not found"})")};
}

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

ClosedPort::~ClosedPort() { ::close(fd_); }

}  // namespace ombrelan::test
