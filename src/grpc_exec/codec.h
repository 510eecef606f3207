#pragma once
// Messages typed at run time: the method lookup, JSON text to messages and messages to JSON text.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrelan::grpc_exec {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// The method `method` of the service with the full name `service`, or the error text.
std::variant<const google::protobuf::MethodDescriptor*, std::string> find_method(
    const google::protobuf::DescriptorPool& pool, std::string_view service, std::string_view method);

// One message of `type` from its protobuf JSON text; unknown keys are skipped.
std::variant<MessagePtr, std::string> message_from_json(google::protobuf::DynamicMessageFactory& factory,
                                                        const google::protobuf::Descriptor& type,
                                                        std::string_view json);

// The request messages of a call from the `bodyJson` text: a JSON array of messages for a method
// whose client side streams, otherwise one message.
std::variant<std::vector<MessagePtr>, std::string> input_messages(google::protobuf::DynamicMessageFactory& factory,
                                                                  std::string_view body_json,
                                                                  const google::protobuf::MethodDescriptor& method);

// The pretty JSON text of a message (lowerCamelCase names, enums by name, 64-bit integers as strings),
// or the writer's error text.
struct JsonText {
  bool ok = false;
  std::string text;  // the JSON, or the error text
};
JsonText message_to_json(const google::protobuf::Message& message, bool emit_default_values);

// Compact JSON re-indented: two spaces per level, ": " after keys, "{}" and "[]" when empty.
std::string pretty_json(std::string_view compact);

// "unary", "client_streaming", "server_streaming" or "bidirectional_streaming".
std::string_view method_type(const google::protobuf::MethodDescriptor& method);

}  // namespace ombrelan::grpc_exec
