#pragma once
// Reading and writing the records of `execute_http` as JSON. The header list reader and writer also
// serve gRPC metadata and trailers.

#include <vector>

#include <nlohmann/json.hpp>

#include "http_exec/records.h"
#include "lib/answer_room.h"
#include "lib/command_args.h"

namespace ombrelan::http_exec {

// One `HttpHeader` object ({"name": …, "value": …}); throws lib::DecodeError.
HttpHeader read_http_header(const nlohmann::ordered_json& value);
std::vector<HttpHeader> read_http_headers(const nlohmann::ordered_json& value);

// The record `HttpRequest`: `method` and `url` required, the rest optional (absent or null gives the
// default); unknown keys are ignored. Throws lib::DecodeError.
HttpRequest read_http_request(const lib::FieldReader& fields);

nlohmann::ordered_json to_json(const HttpHeader& header);
nlohmann::ordered_json to_json(const std::vector<HttpHeader>& headers);
// Takes the response apart so that its body text is moved, not copied.
nlohmann::ordered_json to_json(HttpResponse&& response);
// The JSON text of the response (as to_json writes it) whose body's Base64 text is `body`, as texts
// kept in `room`: the text before the body, the body itself (not copied), the text after it.
lib::AnswerLine to_json_text(HttpResponse&& response, lib::AnswerText body, lib::AnswerRoom& room);

}  // namespace ombrelan::http_exec
