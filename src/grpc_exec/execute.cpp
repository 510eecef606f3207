/*
 * Runs one gRPC call from start to finish. execute connects, gets a schema either by server
 * reflection or by compiling the request's service definition, and finds the method. It then turns
 * the body into input messages and the request metadata into outgoing entries, and hands all of it
 * to invoke. invoke serializes the messages and sends them over the channel; in its on_message
 * callback it decodes each answer into one reused message object and writes its JSON at once into
 * an AnswerJson. build_response turns the resulting CallOutcome into a GrpcResponse. Faults before
 * the call are returned as plain text; faults of the call itself become a status inside the
 * response.
 */
#include "grpc_exec/execute.h"

#include "grpc_exec/codec.h"
#include "grpc_exec/compile.h"
#include "grpc_exec/deep_json.h"
#include "grpc_exec/reflection.h"
#include "grpc_exec/text.h"
#include "http_exec/crypto_provider.h"

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <limits>

namespace ombrelan::grpc_exec {
namespace {

namespace pb = google::protobuf;

// The expired path and normalize_timeout share this text, so a deadline reads the same whichever
// of them noticed it.
constexpr std::string_view timed_out_text = "The gRPC request timed out";
// Used in two places: in on_message when a second answer arrives for a non-streaming method, and
// in build_response when the count after the call is not one, for example zero.
constexpr std::string_view not_one_text = "The server did not return exactly one response message";

// The point in time `ms` from now; far in the future when that cannot be represented.
Clock::time_point after(std::uint64_t ms) {
  const auto now = Clock::now();
  // The room left before the clock's maximum is measured first, so adding ms never overflows; a
  // timeout of UINT64_MAX milliseconds yields time_point::max().
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (ms >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::chrono::milliseconds as_duration(std::uint64_t ms) {
  // Caps the value at 2^60 ms before the signed cast, so a huge timeout cannot turn negative; 2^60
  // ms is still tens of millions of years.
  constexpr std::uint64_t cap = std::uint64_t{1} << 60;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, cap)));
}

std::size_t receive_limit(std::uint64_t mb) {
  // Zero keeps default_max_receive. Otherwise megabytes are multiplied by 1048576 and clamped to
  // what a uint32 length prefix can state. The division test avoids overflow: 4096 MB exceeds
  // 4294967295 / 1048576 = 4095 and gives 4294967295, while 4095 MB gives 4293918720.
  if (mb == 0) return default_max_receive;
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();  // a gRPC length prefix
  return static_cast<std::size_t>(mb > most / 1048576 ? most : mb * 1048576);
}

// Sends the messages and reads the answer under the time limit.
std::variant<CallOutcome, std::string> invoke(Channel& channel, const GrpcRequest& request,
                                              const std::string& service_name, const pb::MethodDescriptor& method,
                                              pb::DynamicMessageFactory& factory,
                                              std::vector<std::unique_ptr<pb::Message>>& messages, Metadata metadata,
                                              std::uint64_t timeout_ms) {
  // Stops before any message is serialized when the channel reports a problem.
  if (std::string error = channel.ready(); !error.empty()) return "The gRPC channel is not ready: " + error;
  const std::string path = "/" + service_name + "/" + request.method_name;
  // The path is built from names the user gave, so it is checked with is_http_path before it is
  // used.
  if (!is_http_path(path)) return "Invalid gRPC method path " + path;

  CallSetup setup;
  setup.path = path;
  setup.metadata = std::move(metadata);
  for (const auto& message : messages) {
    const std::size_t size = message->ByteSizeLong();
    // A message longer than a length prefix can state is never sent. Nothing goes out, and the
    // outcome carries an internal status rather than a rejection text.
    if (size > std::numeric_limits<std::uint32_t>::max()) {
      CallOutcome outcome;
      outcome.error = Status{code::internal,
                             "failed to encode Protobuf message; insufficient buffer capacity (required: " +
                                 std::to_string(size) + ", remaining: " +
                                 std::to_string(std::numeric_limits<std::uint32_t>::max()) + ")",
                             {}};
      return outcome;
    }
    setup.messages.push_back(message->SerializeAsString());
  }
  setup.timeout_ms = timeout_ms;
  setup.max_receive = receive_limit(request.max_response_message_mb);
  // One message the user lets in is never too large an answer.
  setup.max_answer = std::max(max_answer_bytes, setup.max_receive);
  // The deadline is fixed here, after serialization, and travels in the setup alongside
  // timeout_ms.
  setup.expires = after(timeout_ms);

  // One message object takes each answer in turn; its JSON is written at once, while the server
  // prepares the next.
  std::unique_ptr<pb::Message> message(factory.GetPrototype(method.output_type())->New());
  CallOutcome outcome;
  // The JSON text of the messages may take twice their size (Base64 takes a third more, names more).
  outcome.messages = AnswerJson(request.emit_default_values, method.server_streaming(), 2 * setup.max_answer);
  setup.on_message = [&](std::string&& bytes) -> std::optional<Status> {
    // For a non-streaming method a second answer is refused as soon as it arrives, before it is
    // decoded.
    if (!method.server_streaming() && outcome.messages.count() == 1) {
      return Status{code::internal, std::string(not_one_text), {}};
    }
    // Bytes that do not decode yield an internal status naming the output type. Bytes that decode
    // but nest too deeply are recorded as unwritable, and the call goes on.
    switch (decode_message(bytes, *message)) {
      case Decoded::invalid:
        return Status{code::internal,
                      "failed to decode Protobuf message: " + method.output_type()->full_name() + ": invalid wire data",
                      {}};
      case Decoded::too_deep:
        // Well formed, but deeper than its JSON may nest: it is not written, as one that cannot be.
        outcome.messages.add_unwritable(std::string(nesting_limit_text));
        return std::nullopt;
      case Decoded::ok:
        break;
    }
    // The raw bytes are passed along with the decoded message. The size bound given to AnswerJson
    // is checked after every add, so an oversized answer stops at the message that crossed it.
    outcome.messages.add(*message, &bytes);
    if (outcome.messages.too_large()) return answer_too_large(setup.max_answer);
    return std::nullopt;
  };

  CallResult result = channel.call(setup);
  // An expired call drops everything received, metadata included, and reports only the deadline.
  if (result.expired) {
    CallOutcome expired;
    expired.error = Status{code::deadline_exceeded, std::string(timed_out_text), {}};
    return expired;
  }
  // When the head itself failed, the status's metadata serves as the response metadata and no
  // trailers are set.
  if (result.head_error) {
    outcome.metadata = headers_from_metadata(result.status.metadata);
    outcome.messages = AnswerJson();
    outcome.error = normalize_timeout(std::move(result.status));
    return outcome;
  }
  outcome.metadata = headers_from_metadata(result.head);
  if (result.status.code != code::ok) {
    outcome.messages = AnswerJson();  // not shown with an error: let go of them at once
    // On a non-OK status its metadata becomes the trailers, and normalize_timeout turns a timeout
    // cancellation into a deadline.
    outcome.trailers = headers_from_metadata(result.status.metadata);
    outcome.error = normalize_timeout(std::move(result.status));
    return outcome;
  }
  // Trailers are copied only when the server sent them.
  if (result.has_trailers) outcome.trailers = headers_from_metadata(result.trailers);
  return outcome;
}

}  // namespace

Status normalize_timeout(Status status) {
  // Only the exact pair of code canceled with the message "Timeout expired" is rewritten; any
  // other status passes unchanged.
  if (status.code == code::canceled && status.message == "Timeout expired") {
    status.code = code::deadline_exceeded;
    status.message = std::string(timed_out_text);
  }
  return status;
}

GrpcResponse build_response(CallOutcome outcome, const pb::MethodDescriptor& method, std::chrono::nanoseconds elapsed) {
  GrpcResponse response;
  response.method_type = std::string(method_type(method));
  // A negative elapsed time is clamped to zero before the unsigned cast.
  response.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  response.metadata = std::move(outcome.metadata);
  response.trailers = std::move(outcome.trailers);
  // A call that ended OK can still fail here: a non-streaming method that got zero messages, or an
  // AnswerJson that recorded a formatting error.
  if (!outcome.error && !method.server_streaming() && outcome.messages.count() != 1) {
    outcome.error = Status{code::internal, std::string(not_one_text), {}};
  }
  if (!outcome.error && !outcome.messages.error().empty()) {
    outcome.error = Status{code::internal, "Could not format the gRPC response: " + outcome.messages.error(), {}};
  }
  // On error message_json stays empty, and both status and error_grpc_status carry the status
  // name.
  if (outcome.error) {
    response.status_code = outcome.error->code;
    response.status = std::string(status_name(outcome.error->code));
    response.error_grpc_status = response.status;
    response.error_message = std::move(outcome.error->message);
    return response;
  }
  response.status_code = code::ok;
  response.status = "OK";
  response.message_json = outcome.messages.take();
  // A streaming call that got no messages still reports an empty JSON array.
  if (response.message_json.empty() && method.server_streaming()) response.message_json = "[]";
  return response;
}

std::variant<GrpcResponse, std::string> execute(const GrpcRequest& request) {
  const std::string service_name(service_name_of(request.service_name));
  const std::uint64_t timeout_ms = effective_timeout_ms(request.timeout_ms);
  http_exec::install_crypto_provider();

  ConnectOptions options{request.target, request.plaintext, request.skip_tls_verification, request.tls_server_name,
                         as_duration(timeout_ms)};
  auto connected = connect(options);
  if (auto* error = std::get_if<std::string>(&connected)) return std::move(*error);
  auto& channel = *std::get<std::unique_ptr<Channel>>(connected);

  std::unique_ptr<Schema> schema;
  // Reflection can build the pool yet mark the requested service unreadable; in that case the
  // reason becomes the rejection text.
  if (request.use_reflection) {
    auto reflected = reflected_pool(channel, {service_name}, after(timeout_ms));
    if (auto* error = std::get_if<std::string>(&reflected)) return std::move(*error);
    ReflectedPool& built = std::get<ReflectedPool>(reflected);
    if (const auto why = built.unreadable_services.find(service_name);
        why != built.unreadable_services.end()) {
      return std::move(why->second);
    }
    schema = std::move(built.schema);
  } else {
    auto compiled = compile_definition(request.service_definition);
    if (auto* error = std::get_if<std::string>(&compiled)) return std::move(*error);
    schema = std::get<std::unique_ptr<Schema>>(std::move(compiled));
  }

  auto found = find_method(schema->pool(), service_name, request.method_name);
  if (auto* error = std::get_if<std::string>(&found)) return std::move(*error);
  const pb::MethodDescriptor& method = *std::get<const pb::MethodDescriptor*>(found);

  pb::DynamicMessageFactory factory(&schema->pool());
  auto inputs = input_messages(factory, request.body_json, method);
  if (auto* error = std::get_if<std::string>(&inputs)) return std::move(*error);
  auto& messages = std::get<std::vector<MessagePtr>>(inputs);

  OutgoingMetadata metadata = outgoing_metadata(request.metadata);
  if (!metadata.error.empty()) return std::move(metadata.error);

  // Timing starts after connecting, schema loading and input preparation, so duration_ms covers
  // only the call itself.
  const auto started = Clock::now();
  auto invoked = invoke(channel, request, service_name, method, factory, messages, std::move(metadata.entries),
                        timeout_ms);
  if (auto* error = std::get_if<std::string>(&invoked)) return std::move(*error);
  return build_response(std::get<CallOutcome>(std::move(invoked)), method, Clock::now() - started);
}

}  // namespace ombrelan::grpc_exec
