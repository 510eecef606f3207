#include "grpc_exec/codec.h"

#include "grpc_exec/text.h"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace ombrelan::grpc_exec {
namespace {

namespace pb = google::protobuf;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_json_space(std::string_view text) {
  while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
  return text;
}

// The deepest nesting of arrays and objects in JSON text (strings skipped).
std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The deepest nesting a request message array may have (the array itself and the messages in it).
constexpr std::size_t max_json_depth = 129;

}  // namespace

std::variant<const pb::MethodDescriptor*, std::string> find_method(const pb::DescriptorPool& pool,
                                                                   std::string_view service, std::string_view method) {
  const pb::ServiceDescriptor* found = pool.FindServiceByName(std::string(service));
  if (found == nullptr) return "gRPC service " + std::string(service) + " not found";
  for (int i = 0; i < found->method_count(); ++i) {
    if (found->method(i)->name() == method) return found->method(i);
  }
  return "gRPC method " + std::string(method) + " not found on " + std::string(service);
}

std::variant<MessagePtr, std::string> message_from_json(pb::DynamicMessageFactory& factory,
                                                        const pb::Descriptor& type, std::string_view json) {
  MessagePtr message(factory.GetPrototype(&type)->New());
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const auto status = pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), message.get(), options);
  if (!status.ok()) return "Could not parse the gRPC message JSON: " + std::string(status.message());
  return message;
}

std::variant<std::vector<MessagePtr>, std::string> input_messages(pb::DynamicMessageFactory& factory,
                                                                  std::string_view body_json,
                                                                  const pb::MethodDescriptor& method) {
  std::string_view text = trim(body_json);
  if (text.empty()) text = "{}";
  std::vector<MessagePtr> messages;
  if (method.client_streaming() && text.front() == '[') {
    nlohmann::ordered_json array;
    if (json_depth(text) > max_json_depth) {
      return std::string("Could not parse the gRPC message array: recursion limit exceeded");
    }
    try {
      array = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::ordered_json::exception& error) {
      return "Could not parse the gRPC message array: " + std::string(error.what());
    }
    if (!array.is_array()) return std::string("Could not parse the gRPC message array: not an array");
    for (const auto& element : array) {
      auto one = message_from_json(factory, *method.input_type(), element.dump());
      if (auto* error = std::get_if<std::string>(&one)) return std::move(*error);
      messages.push_back(std::move(std::get<MessagePtr>(one)));
    }
    return messages;
  }
  auto one = message_from_json(factory, *method.input_type(), text);
  if (auto* error = std::get_if<std::string>(&one)) return std::move(*error);
  messages.push_back(std::move(std::get<MessagePtr>(one)));
  return messages;
}

JsonText message_to_json(const pb::Message& message, bool emit_default_values) {
  pb::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = emit_default_values;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = false;
  std::string compact;
  const auto status = pb::util::MessageToJsonString(message, &compact, options);
  if (!status.ok()) return {false, std::string(status.message())};
  return {true, pretty_json(trim_json_space(compact))};
}

std::string pretty_json(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (c == '"') {
      // Copy the string with its escapes: it ends at the first quote after an even run of backslashes.
      std::size_t j = i + 1;
      for (;;) {
        j = compact.find('"', j);
        if (j == std::string_view::npos) break;
        std::size_t slashes = 0;
        while (compact[j - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
        ++j;
      }
      const std::size_t end = j == std::string_view::npos ? compact.size() : j + 1;
      out.append(compact.substr(i, end - i));
      i = end - 1;
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      std::size_t next = i + 1;
      while (next < compact.size() && is_json_space(compact[next])) ++next;
      if (next < compact.size() && compact[next] == close) {
        out += c;
        out += close;
        i = next;
      } else {
        out += c;
        ++depth;
        newline();
      }
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
      newline();
      out += c;
    } else if (c == ',') {
      out += c;
      newline();
    } else if (c == ':') {
      out += ": ";
    } else if (!is_json_space(c)) {
      out += c;
    }
  }
  return out;
}

std::string_view method_type(const pb::MethodDescriptor& method) {
  if (method.client_streaming() && method.server_streaming()) return "bidirectional_streaming";
  if (method.client_streaming()) return "client_streaming";
  if (method.server_streaming()) return "server_streaming";
  return "unary";
}

}  // namespace ombrelan::grpc_exec
