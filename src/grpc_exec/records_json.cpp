/*
 * Decodes the two gRPC command arguments from JSON and encodes the two results back. Each request
 * record has a static table of Field entries made by the text, unsigned_integer and boolean
 * helpers. read_record walks that table by key for an object, or by position for an array, so a
 * table's order is also the array form's order. Results are written key by key into ordered_json,
 * which keeps keys in the order they are assigned.
 */
#include "grpc_exec/records_json.h"

#include "http_exec/records_json.h"
#include "lib/command_args.h"

#include <array>
#include <functional>
#include <string_view>

namespace ombrelan::grpc_exec {
namespace {

// A record's fields in declaration order, each with the reader that stores a present value. A present
// null is a wrong type like any other.
template <class Record>
struct Field {
  std::string_view key;
  std::function<void(Record&, const nlohmann::ordered_json&)> read;
};

template <class Record>
Field<Record> text(std::string_view key, std::string Record::*member) {
  // The member pointer is captured by value, so one helper serves every string field of any
  // record; converting the value, and refusing a wrong type, is left to lib::as_text.
  return {key, [member](Record& r, const nlohmann::ordered_json& v) { r.*member = lib::as_text(v); }};
}
template <class Record>
Field<Record> unsigned_integer(std::string_view key, std::uint64_t Record::*member) {
  return {key, [member](Record& r, const nlohmann::ordered_json& v) { r.*member = lib::as_unsigned(v); }};
}
template <class Record>
Field<Record> boolean(std::string_view key, bool Record::*member) {
  return {key, [member](Record& r, const nlohmann::ordered_json& v) { r.*member = lib::as_boolean(v); }};
}

template <class Record, std::size_t N>
Record read_record(const nlohmann::ordered_json& value, std::string_view name,
                   const std::array<Field<Record>, N>& fields) {
  // Starts from the struct's defaults, so an absent key or a short array keeps them: a left-out
  // timeoutMs stays 0, which effective_timeout_ms turns into 30000.
  Record record;
  if (value.is_object()) {
    const auto reader = lib::FieldReader::of(value, name);
    for (const auto& field : fields) {
      // Only the table's keys are looked up, and a key that is absent leaves its member at the
      // default.
      if (const auto* found = reader.find(field.key)) field.read(record, *found);
    }
    return record;
  }
  if (value.is_array()) {
    // An array may be shorter than the table but not longer: for GrpcRequest, 3 values set target,
    // serviceName and methodName, while 14 values fail with the allowed range 0 to 13.
    if (value.size() > N) throw lib::invalid_length(value.size(), 0, N);
    // Value i goes to fields[i], so reordering a table changes what an array means.
    for (std::size_t i = 0; i < value.size(); ++i) fields[i].read(record, value[i]);
    return record;
  }
  // A string, number, boolean or null is refused as not an object.
  throw lib::invalid_type(value, lib::expected::object);
}

const std::array<Field<GrpcRequest>, 13>& grpc_request_fields() {
  // Built on the first call and shared by every later one; its 13 entries follow GrpcRequest's
  // declaration order, which the array form depends on.
  static const std::array<Field<GrpcRequest>, 13> fields{{
      text("target", &GrpcRequest::target),
      text("serviceName", &GrpcRequest::service_name),
      text("methodName", &GrpcRequest::method_name),
      {"metadata", [](GrpcRequest& r, const nlohmann::ordered_json& v) { r.metadata = http_exec::read_http_headers(v); }},
      text("bodyJson", &GrpcRequest::body_json),
      unsigned_integer("timeoutMs", &GrpcRequest::timeout_ms),
      boolean("plaintext", &GrpcRequest::plaintext),
      boolean("skipTlsVerification", &GrpcRequest::skip_tls_verification),
      boolean("useReflection", &GrpcRequest::use_reflection),
      text("serviceDefinition", &GrpcRequest::service_definition),
      text("tlsServerName", &GrpcRequest::tls_server_name),
      boolean("emitDefaultValues", &GrpcRequest::emit_default_values),
      unsigned_integer("maxResponseMessageMb", &GrpcRequest::max_response_message_mb),
  }};
  return fields;
}

const std::array<Field<ReflectionRequest>, 5>& reflection_request_fields() {
  static const std::array<Field<ReflectionRequest>, 5> fields{{
      text("target", &ReflectionRequest::target),
      unsigned_integer("timeoutMs", &ReflectionRequest::timeout_ms),
      boolean("plaintext", &ReflectionRequest::plaintext),
      boolean("skipTlsVerification", &ReflectionRequest::skip_tls_verification),
      text("tlsServerName", &ReflectionRequest::tls_server_name),
  }};
  return fields;
}

}  // namespace

GrpcRequest read_grpc_request(const nlohmann::ordered_json& value) {
  return read_record(value, "GrpcRequest", grpc_request_fields());
}

ReflectionRequest read_reflection_request(const nlohmann::ordered_json& value) {
  return read_record(value, "ReflectionRequest", reflection_request_fields());
}

// Takes the response by value so its strings can be moved into the JSON instead of copied.
nlohmann::ordered_json to_json(GrpcResponse response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["statusCode"] = response.status_code;
  out["status"] = std::move(response.status);
  out["metadata"] = http_exec::to_json(response.metadata);
  out["trailers"] = http_exec::to_json(response.trailers);
  out["messageJson"] = std::move(response.message_json);  // possibly megabytes: moved, not copied
  out["durationMs"] = response.duration_ms;
  out["errorMessage"] = std::move(response.error_message);
  out["methodType"] = std::move(response.method_type);
  out["errorGrpcStatus"] = std::move(response.error_grpc_status);
  return out;
}

nlohmann::ordered_json to_json(const ReflectionResponse& response) {
  // Each method becomes an object with six keys, in the order of response.methods.
  nlohmann::ordered_json methods = nlohmann::ordered_json::array();
  for (const auto& method : response.methods) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    m["serviceName"] = method.service_name;
    m["methodName"] = method.method_name;
    m["inputType"] = method.input_type;
    m["outputType"] = method.output_type;
    m["clientStreaming"] = method.client_streaming;
    m["serverStreaming"] = method.server_streaming;
    methods.push_back(std::move(m));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaName"] = response.schema_name;
  out["serviceNames"] = response.service_names;
  out["methods"] = std::move(methods);
  nlohmann::ordered_json unreadable = nlohmann::ordered_json::array();
  for (const auto& service : response.unreadable_services) {
    // Each entry becomes an object with serviceName and error, keeping the order of
    // unreadable_services.
    unreadable.push_back({{"serviceName", service.service_name}, {"error", service.error}});
  }
  out["unreadableServices"] = std::move(unreadable);
  return out;
}

}  // namespace ombrelan::grpc_exec
