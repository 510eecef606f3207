/*
 * Reads HttpHeader and HttpRequest records from JSON through lib::FieldReader, and writes header
 * lists and HttpResponse back as ordered JSON with a fixed key order. to_json_text builds the same
 * text as to_json, split around the Base64 body. A large body kept as an AnswerText is then placed
 * between two small texts instead of being copied into a JSON value.
 */
#include "http_exec/records_json.h"

#include "common/json.h"

namespace ombrelan::http_exec {

HttpHeader read_http_header(const nlohmann::ordered_json& value) {
  const auto fields = lib::FieldReader::of(value, "HttpHeader");
  HttpHeader header;
  header.name = fields.text("name");
  header.value = fields.text("value");
  return header;
}

std::vector<HttpHeader> read_http_headers(const nlohmann::ordered_json& value) {
  return lib::FieldReader::read_list(value, read_http_header);
}

HttpRequest read_http_request(const lib::FieldReader& fields) {
  HttpRequest request;
  request.method = fields.text("method");
  request.url = fields.text("url");
  if (const auto* headers = fields.optional("headers")) request.headers = read_http_headers(*headers);
  // Absent optional fields keep the record's defaults: no body, timeout 0, both flags false.
  request.body_base64 = fields.optional_text("bodyBase64").value_or("");
  request.timeout_ms = fields.optional_unsigned("timeoutMs").value_or(0);
  request.disable_redirects = fields.optional_boolean("disableRedirects").value_or(false);
  request.skip_tls_verification = fields.optional_boolean("skipTlsVerification").value_or(false);
  return request;
}

nlohmann::ordered_json to_json(const HttpHeader& header) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = header.name;
  out["value"] = header.value;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<HttpHeader>& headers) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& header : headers) out.push_back(to_json(header));
  return out;
}

nlohmann::ordered_json to_json(HttpResponse&& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Room for every member first: a growing object copies its members, the body's text among them.
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(6);
  out["statusCode"] = response.status_code;
  out["status"] = std::move(response.status);
  // Headers are converted in place rather than moved, since to_json takes them by const reference.
  out["headers"] = to_json(response.headers);
  out["bodyBase64"] = std::move(response.body_base64);
  out["durationMs"] = response.duration_ms;
  out["truncated"] = response.truncated;
  return out;
}

lib::AnswerLine to_json_text(HttpResponse&& response, lib::AnswerText body, lib::AnswerRoom& room) {
  nlohmann::ordered_json before = nlohmann::ordered_json::object();
  before["statusCode"] = response.status_code;
  before["status"] = std::move(response.status);
  before["headers"] = to_json(response.headers);
  constexpr std::string_view body_key = R"(,"bodyBase64":")";
  std::string head = common::json_text_around("", before, body_key);
  // head ends with the object's text followed by body_key. Removing the '}' just before the key
  // turns {…,"headers":[…]},"bodyBase64":" into {…,"headers":[…],"bodyBase64":".
  head.erase(head.size() - body_key.size() - 1, 1);  // the object's closing brace
  // tail closes the body string, then adds the last two members in to_json's order and closes the
  // object.
  const std::string tail = R"(","durationMs":)" + std::to_string(response.duration_ms) + R"(,"truncated":)" +
                           (response.truncated ? "true" : "false") + "}";
  lib::AnswerLine line;
  // head and tail are kept in the room like any other answer text, while the body is moved in
  // unchanged.
  line.emplace_back(&room, std::move(head));
  line.push_back(std::move(body));
  line.emplace_back(&room, tail);
  return line;
}

}  // namespace ombrelan::http_exec
