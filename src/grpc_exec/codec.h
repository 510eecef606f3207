#pragma once
// Messages typed at run time: the method lookup, JSON text to messages and messages to JSON text.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include "grpc_exec/deep_json.h"

#include <limits>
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

// One message of `type` from its protobuf JSON text. Keys that name no field are skipped; anything
// else the reader cannot place (an enum name the type does not define, say) fails with its text.
std::variant<MessagePtr, std::string> message_from_json(google::protobuf::DynamicMessageFactory& factory,
                                                        const google::protobuf::Descriptor& type,
                                                        std::string_view json);
// The same with the thresholds of the joined reading given (tests force it on shallow text).
std::variant<MessagePtr, std::string> message_from_json(google::protobuf::DynamicMessageFactory& factory,
                                                        const google::protobuf::Descriptor& type,
                                                        std::string_view json, const DeepJsonLimits& limits);

// The request messages of a call from the `bodyJson` text: a JSON array of messages for a method
// whose client side streams, otherwise one message.
std::variant<std::vector<MessagePtr>, std::string> input_messages(google::protobuf::DynamicMessageFactory& factory,
                                                                  std::string_view body_json,
                                                                  const google::protobuf::MethodDescriptor& method);

// The response messages of one call written as the answer's JSON text, one by one as they arrive, so
// that writing overlaps the wait for the next: each message in the protobuf JSON mapping
// (lowerCamelCase names, enums by name, 64-bit integers as strings), pretty printed straight into
// the answer text. For an array answer the texts are joined as "[\n" text ",\n" text "\n]" ("[]"
// when there is none). After a message that cannot be written, or once the text would pass
// `max_text` bytes, the rest are only counted.
class AnswerJson {
 public:
  // `limits`: where the joined writing takes over (tests force it on shallow messages).
  AnswerJson(bool emit_default_values = false, bool as_array = false,
             std::size_t max_text = std::numeric_limits<std::size_t>::max(), DeepJsonLimits limits = {});
  ~AnswerJson();
  AnswerJson(AnswerJson&&) noexcept;
  AnswerJson& operator=(AnswerJson&&) noexcept;

  // `spare`: bytes the caller no longer needs (the message as received), whose room is reused for the
  // message's binary form when it is large enough. A message whose JSON text would nest more than
  // common::max_json_depth levels is not written: its error is "recursion limit exceeded".
  void add(const google::protobuf::Message& message, std::string* spare = nullptr);
  // A message that came but cannot be written (`reason`, its error).
  void add_unwritable(std::string reason);
  std::size_t count() const { return count_; }
  // The writer's error text for the first message it could not write; "" when all were written.
  const std::string& error() const { return error_; }
  // True once the text would have passed `max_text`; what was written is let go.
  bool too_large() const { return too_large_; }
  // The answer text (meaningful when error() is "").
  std::string take();

 private:
  class Writer;
  void fail(std::string error);
  std::unique_ptr<Writer> writer_;
  bool emit_default_values_ = false;
  bool as_array_ = false;
  std::size_t max_text_;
  DeepJsonLimits limits_;
  bool too_large_ = false;
  std::size_t count_ = 0;
  std::string error_;
  std::string text_;
};

// How the binary form of one received message reads.
enum class Decoded {
  ok,
  invalid,   // it does not decode as the type
  too_deep,  // well formed, but nested deeper than any message whose JSON text keeps the nesting bound
};
// Reads the binary form of a received message into `message`, cleared first.
Decoded decode_message(std::string_view bytes, google::protobuf::Message& message);

// The pretty JSON text of one message, or the writer's error text.
struct JsonText {
  bool ok = false;
  std::string text;  // the JSON, or the error text
};
JsonText message_to_json(const google::protobuf::Message& message, bool emit_default_values,
                         const DeepJsonLimits& limits = {});

// Compact JSON re-indented: two spaces per level, ": " after keys, "{}" and "[]" when empty.
std::string pretty_json(std::string_view compact);

// "unary", "client_streaming", "server_streaming" or "bidirectional_streaming".
std::string_view method_type(const google::protobuf::MethodDescriptor& method);

}  // namespace ombrelan::grpc_exec
