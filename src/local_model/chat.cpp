/*
 * Turns the chat command's arguments into a LocalModelChat and runs the two server calls, listing
 * models and one chat completion, on top of send and read_json. Each call first checks the base
 * URL with local_base_url, then sends one request to an endpoint under it and reads the JSON
 * answer. A non-2xx status or a body that is not JSON throws inside read_json before any field is
 * read. Nothing is kept between calls.
 */
#include "local_model/local_model.h"

#include <algorithm>

#include "http_exec/header_text.h"
#include "local_model/base_url.h"

namespace ombrelan::local_model {

namespace {

using json = nlohmann::ordered_json;

// The largest array accepted: four required fields plus the optional json flag.
constexpr std::size_t field_count = 5;

// The array form: the fields by position; the optional ones may be left off the end.
LocalModelChat read_positional(const json& items) {
  constexpr std::size_t required_count = 4;  // baseUrl, model, system (may be null), prompt
  // Three or six items are both refused; a four-item array leaves json at false.
  if (items.size() < required_count || items.size() > field_count) {
    throw lib::invalid_length(items.size(), required_count, field_count);
  }
  LocalModelChat chat;
  chat.base_url = lib::as_text(items[0]);
  chat.model = lib::as_text(items[1]);
  // A null system stays the empty string, which chat_body then leaves out of the messages.
  if (!items[2].is_null()) chat.system = lib::as_text(items[2]);
  chat.prompt = lib::as_text(items[3]);
  // A null fifth item counts as absent, the same as a missing one.
  if (items.size() > 4 && !items[4].is_null()) chat.json = lib::as_boolean(items[4]);
  return chat;
}

}  // namespace

LocalModelChat read_local_model_chat(const json& value) {
  // The object form reads fields by name; a missing system or json defaults to "" or false, as in
  // the array form.
  if (value.is_array()) return read_positional(value);
  const auto fields = lib::FieldReader::of(value, "LocalModelChat");
  LocalModelChat chat;
  chat.base_url = fields.text("baseUrl");
  chat.model = fields.text("model");
  chat.system = fields.optional_text("system").value_or("");
  chat.prompt = fields.text("prompt");
  chat.json = fields.optional_boolean("json").value_or(false);
  return chat;
}

json to_json(const LocalModelAnswer& answer) {
  json out = json::object();
  out["text"] = answer.text;
  out["model"] = answer.model;
  return out;
}

std::vector<std::string> list_models(std::string_view base_url, const ClientOptions& options) {
  const common::Url base = local_base_url(base_url);
  // A null body pointer makes send use GET.
  const json answer = read_json(send(base, "models", nullptr, options));

  std::vector<std::string> ids;
  const json* data = at_pointer(answer, {"data"});
  // A body without a "data" array gives an empty list rather than an error, and items that are not
  // objects or lack a string id are skipped one by one.
  if (data != nullptr && data->is_array()) {
    for (const json& item : *data) {
      const json* id = at_pointer(item, {"id"});
      if (item.is_object() && id != nullptr && id->is_string()) ids.push_back(id->get<std::string>());
    }
  }
  std::sort(ids.begin(), ids.end());  // by bytes: char_traits<char> compares as unsigned char
  return ids;
}

std::string chat_body(const LocalModelChat& request, std::string_view model) {
  // The server gets every object's members in ascending order of their keys: nlohmann::json (unlike
  // the ordered_json of the command records) keeps its objects sorted.
  using sorted_json = nlohmann::json;
  sorted_json messages = sorted_json::array();
  // A system text of only white space counts as absent, but a non-blank one is sent untrimmed.
  if (!http_exec::trim_white_space(request.system).empty()) messages.push_back({{"role", "system"}, {"content", request.system}});
  messages.push_back({{"role", "user"}, {"content", request.prompt}});
  // `model` is the trimmed name from chat, not request.model as typed.
  sorted_json body = {{"model", model}, {"messages", std::move(messages)}, {"stream", false}, {"temperature", 0.2}};
  if (request.json) body["response_format"] = {{"type", "json_object"}};
  // An indent of -1 gives compact output; the replace handler puts U+FFFD in place of invalid
  // UTF-8 instead of throwing.
  return body.dump(-1, ' ', false, sorted_json::error_handler_t::replace);
}

LocalModelAnswer chat(const LocalModelChat& request, const ClientOptions& options) {
  const common::Url base = local_base_url(request.base_url);
  const std::string model(http_exec::trim_white_space(request.model));
  // Checked after the URL, so a bad address is reported before a missing model.
  if (model.empty()) throw lib::CommandError("Pick a local model first.");
  const std::string body = chat_body(request, model);
  const json answer = read_json(send(base, "chat/completions", &body, options));

  // The model asked for is the default; the server's own "model" string replaces it when the
  // answer has one.
  LocalModelAnswer result{completion_text(answer), model};
  if (const json* named = at_pointer(answer, {"model"}); named != nullptr && named->is_string()) {
    result.model = named->get<std::string>();
  }
  return result;
}

}  // namespace ombrelan::local_model
