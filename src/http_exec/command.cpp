// The command `execute_http`: reads its one argument and runs the request as part of its task.

#include "http_exec/execute.h"
#include "http_exec/records_json.h"
#include "lib/commands.h"

namespace ombrelan::http_exec {

asio::awaitable<nlohmann::ordered_json> execute_http(lib::CommandArgs args, lib::AppHandle& app) {
  HttpRequest request = args.record("request", "HttpRequest", read_http_request);
  ExecuteOptions options;
  options.answer_room = app.answer_room();
  options.trust_store = app.trust_store();
  auto sending = execute(std::move(request), std::move(options));
  ExecuteResult result = co_await std::move(sending);
  if (!result.ok()) throw lib::CommandError(result.error);
  if (options.answer_room == nullptr) co_return to_json(std::move(*result.response));
  // The answer is written from the room its body's text is kept in.
  app.answer_with(to_json_text(std::move(*result.response), std::move(result.body_text), *options.answer_room));
  co_return nullptr;
}

}  // namespace ombrelan::http_exec
