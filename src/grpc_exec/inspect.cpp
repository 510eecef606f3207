/*
 * Lists the services and methods a server reports through gRPC reflection. inspect fixes one
 * deadline from the effective timeout before connecting, and that deadline bounds the connection
 * and both reflection steps. It asks for the service list, leaves out the reflection services
 * themselves, and builds a descriptor pool for the rest with reflected_pool. Each service found in
 * the pool contributes its methods with their input and output types and streaming flags. A
 * missing service contributes the reason it could not be read, when one was given.
 */
#include "grpc_exec/inspect.h"

#include "grpc_exec/reflection.h"
#include "grpc_exec/text.h"
#include "http_exec/crypto_provider.h"

namespace ombrelan::grpc_exec {
namespace {

Clock::time_point after(Clock::time_point start, std::uint64_t ms) {
  // The same overflow guard as in execute.cpp, but measured from a given start so the deadline is
  // taken once, before connecting.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start).count();
  if (ms >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return start + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

std::variant<ReflectionResponse, std::string> inspect(const ReflectionRequest& request) {
  const std::uint64_t timeout_ms = effective_timeout_ms(request.timeout_ms);
  const Clock::time_point expires = after(Clock::now(), timeout_ms);
  http_exec::install_crypto_provider();

  const ConnectOptions options{request.target, request.plaintext, request.skip_tls_verification,
                               request.tls_server_name,
                               std::chrono::milliseconds(static_cast<std::int64_t>(
                                   std::min<std::uint64_t>(timeout_ms, std::uint64_t{1} << 60)))};
  auto connected = connect(options);
  // Connecting can use up the time. Once the deadline has passed, the reflection timeout is
  // reported, whether connect returned a channel or an error.
  if (Clock::now() >= expires) return std::string(reflection_timed_out);
  if (auto* error = std::get_if<std::string>(&connected)) return std::move(*error);
  Channel& channel = *std::get<std::unique_ptr<Channel>>(connected);

  auto listed = reflection_query(channel, Query{Query::Kind::list_services, ""}, expires);
  if (auto* error = std::get_if<std::string>(&listed)) return std::move(*error);
  Answer& answer = std::get<Answer>(listed);
  if (answer.kind != Answer::Kind::service_names) {
    return std::string("gRPC reflection did not return a service list");
  }

  ReflectionResponse response;
  response.schema_name = request.target;
  std::vector<std::string> symbols;  // the names as listed, which the server knows them by
  for (auto& item : answer.items) {
    const std::string name(service_name_of(item));
    // Services whose names start with "grpc.reflection." are left out of both the response and the
    // symbols sent to reflected_pool.
    if (name.rfind("grpc.reflection.", 0) == 0) continue;
    response.service_names.push_back(name);
    symbols.push_back(std::move(item));
  }
  auto reflected = reflected_pool(channel, symbols, expires);
  if (auto* error = std::get_if<std::string>(&reflected)) return std::move(*error);
  const ReflectedPool& built = std::get<ReflectedPool>(reflected);
  const auto& pool = built.schema->pool();

  for (const auto& name : response.service_names) {
    const auto* service = pool.FindServiceByName(name);
    // A service missing from the pool is reported as unreadable only when reflected_pool gave a
    // reason. Otherwise it stays in service_names with no methods.
    if (service == nullptr) {
      if (const auto why = built.unreadable_services.find(name); why != built.unreadable_services.end()) {
        response.unreadable_services.push_back(UnreadableService{name, why->second});
      }
      continue;
    }
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      response.methods.push_back(ReflectionMethod{name, method->name(), method->input_type()->full_name(),
                                                  method->output_type()->full_name(), method->client_streaming(),
                                                  method->server_streaming()});
    }
  }
  return response;
}

}  // namespace ombrelan::grpc_exec
