// The command `execute_http`: reads its one argument, runs the request on the blocking pool.

#include "http_exec/execute.h"
#include "http_exec/records_json.h"
#include "lib/commands.h"
#include "lib/runtime.h"

namespace ombrelan::http_exec {

asio::awaitable<nlohmann::ordered_json> execute_http(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  HttpRequest request = args.record("request", read_http_request);
  // The request stays in this frame while the blocking job runs, so the job may refer to it.
  auto job = [&request] { return execute(request); };
  ExecuteResult result = co_await lib::run_blocking(job);
  if (!result.ok()) throw lib::CommandError(result.error);
  co_return to_json(std::move(*result.response));
}

}  // namespace ombrelan::http_exec
