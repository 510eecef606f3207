// The commands `local_model_list` and `local_model_chat`: read their arguments, then do the one
// exchange with the model server on the blocking pool.

#include "lib/commands.h"
#include "lib/runtime.h"
#include "local_model/local_model.h"

namespace ombrelan::local_model {

asio::awaitable<nlohmann::ordered_json> local_model_list(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  const std::string base_url = args.text("baseUrl");
  auto job = [&base_url] { return list_models(base_url); };
  std::vector<std::string> ids = co_await lib::run_blocking(job);
  co_return nlohmann::ordered_json(std::move(ids));
}

asio::awaitable<nlohmann::ordered_json> local_model_chat(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  // Not args.record: the record may also come as an array of its fields.
  const nlohmann::ordered_json& value = args.required("request");
  LocalModelChat request;
  try {
    request = read_local_model_chat(value);
  } catch (const lib::DecodeError& error) {
    throw args.invalid("request", error.what());
  }
  auto job = [&request] { return chat(request); };
  const LocalModelAnswer answer = co_await lib::run_blocking(job);
  co_return to_json(answer);
}

}  // namespace ombrelan::local_model
