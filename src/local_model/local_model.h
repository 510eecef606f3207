#pragma once
// The client of a language-model server on this computer that speaks the OpenAI-compatible HTTP API.
// Each call checks its address, sends one request on a client of its own and reads one answer; nothing
// is kept between calls. Failures throw lib::CommandError with the text the call is rejected with.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command_args.h"
#include "local_model/client.h"

namespace ombrelan::local_model {

// The argument `request` of `local_model_chat`.
struct LocalModelChat {
  std::string base_url;
  std::string model;
  std::string system;  // left out of the request when blank
  std::string prompt;
  bool json = false;   // asks for an answer that is one JSON object
};

// The result of `local_model_chat`.
struct LocalModelAnswer {
  std::string text;
  std::string model;
};

// Reads a LocalModelChat from an object, or from an array holding its fields in declared order.
LocalModelChat read_local_model_chat(const nlohmann::ordered_json& value);
nlohmann::ordered_json to_json(const LocalModelAnswer& answer);

// The ids of the server's models, sorted by their bytes. Blocking.
std::vector<std::string> list_models(std::string_view base_url, const ClientOptions& options = {});

// The body of a chat request: compact JSON, members in key order.
std::string chat_body(const LocalModelChat& request, std::string_view model);

// One chat completion, not streamed. Blocking.
LocalModelAnswer chat(const LocalModelChat& request, const ClientOptions& options = {});

}  // namespace ombrelan::local_model
