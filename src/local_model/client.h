#pragma once
// One HTTP exchange with a model server, and reading its JSON answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/url.h"

namespace ombrelan::local_model {

// Largest answer body accepted.
inline constexpr std::size_t answer_limit = 262'144;

struct ClientOptions {
  // Time for the whole exchange, from connecting to the end of the answer body.
  std::chrono::milliseconds time_limit{300'000};
};

struct Exchange {
  std::uint16_t status = 0;
  std::string body;
};

// Sends one request to the endpoint `path` of the server at `base` on a client of its own: GET without a body, or POST of `json_body`
// as application/json. Redirects are not followed; proxies are not used (the server is on this
// computer). Throws lib::CommandError with the text of a transport failure, or "The local model's
// answer is too large." once the body passes `answer_limit` (the rest is not read).
Exchange send(const common::Url& base, std::string_view path, const std::string* json_body,
              const ClientOptions& options);

// The answer's body as JSON when its status is 2xx; otherwise throws lib::CommandError with the text
// for a body that is not JSON or for the failed status (with the server's own message when it has one).
nlohmann::ordered_json read_json(const Exchange& exchange);

// "404 Not Found"; "599 <unknown status code>" for a number without a standard phrase.
std::string status_words(std::uint16_t status);

// The value at a JSON pointer given as its tokens (an object member by name, an array element by its
// decimal index), or nullptr.
const nlohmann::ordered_json* at_pointer(const nlohmann::ordered_json& value, std::initializer_list<std::string_view> tokens);

// The content of a chat answer's first choice; throws lib::CommandError when it has none.
std::string completion_text(const nlohmann::ordered_json& answer);

}  // namespace ombrelan::local_model
