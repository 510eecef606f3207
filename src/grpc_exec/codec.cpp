#include "grpc_exec/codec.h"

#include "common/json.h"
#include "grpc_exec/text.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace ombrelan::grpc_exec {
namespace {

namespace pb = google::protobuf;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The deepest nesting a request message array may have (the array itself and the messages in it).
constexpr std::size_t max_json_depth = common::max_json_depth + 1;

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
    common::ParsedJson parsed = common::parse_json(text, max_json_depth);
    if (parsed.outcome == common::ParsedJson::Outcome::too_deep) {
      return std::string("Could not parse the gRPC message array: recursion limit exceeded");
    }
    if (parsed.outcome == common::ParsedJson::Outcome::invalid) {
      return "Could not parse the gRPC message array: " + parsed.error;
    }
    const nlohmann::ordered_json& array = parsed.value;
    if (!array.is_array()) return std::string("Could not parse the gRPC message array: not an array");
    for (const auto& element : array) {
      auto one = message_from_json(factory, *method.input_type(), element.dump());
      if (auto* error = std::get_if<std::string>(&one)) return std::move(*error);
      messages.push_back(std::move(std::get<MessagePtr>(one)));
    }
    return messages;
  }
  // The protobuf parser skips a value under a key it does not know without looking at its depth.
  if (!common::json_nesting_within(text)) {
    return std::string("Could not parse the gRPC message JSON: recursion limit exceeded");
  }
  auto one = message_from_json(factory, *method.input_type(), text);
  if (auto* error = std::get_if<std::string>(&one)) return std::move(*error);
  messages.push_back(std::move(std::get<MessagePtr>(one)));
  return messages;
}

namespace {

// The library's type resolver over a pool, remembering each type it has resolved: a call resolves
// its types once instead of once per message.
class CachingResolver : public pb::util::TypeResolver {
 public:
  explicit CachingResolver(const pb::DescriptorPool* pool)
      : inner_(pb::util::NewTypeResolverForDescriptorPool("type.googleapis.com", pool)) {}

  pb::util::Status ResolveMessageType(const std::string& url, pb::Type* type) override {
    return resolve(messages_, url, type, [&](pb::Type* out) { return inner_->ResolveMessageType(url, out); });
  }
  pb::util::Status ResolveEnumType(const std::string& url, pb::Enum* type) override {
    return resolve(enums_, url, type, [&](pb::Enum* out) { return inner_->ResolveEnumType(url, out); });
  }

 private:
  template <typename T, typename Resolve>
  static pb::util::Status resolve(std::unordered_map<std::string, T>& cache, const std::string& url, T* out,
                                  Resolve&& inner) {
    auto found = cache.find(url);
    if (found == cache.end()) {
      T type;
      if (auto status = inner(&type); !status.ok()) return status;
      found = cache.emplace(url, std::move(type)).first;
    }
    *out = found->second;
    return pb::util::Status();
  }

  std::unique_ptr<pb::util::TypeResolver> inner_;
  std::unordered_map<std::string, pb::Type> messages_;
  std::unordered_map<std::string, pb::Enum> enums_;
};

// An output stream for the library's compact JSON that re-indents it on the way into `out`: two
// spaces per level, ": " after keys, "{}" and "[]" when empty (as pretty_json). The library writes
// into one scratch chunk, reused; nothing is cleared or copied twice.
class PrettyJsonStream : public pb::io::ZeroCopyOutputStream {
 public:
  PrettyJsonStream(std::string& out, std::vector<char>& chunk, std::size_t max_size)
      : out_(out), chunk_(chunk), max_size_(max_size) {}

  bool Next(void** data, int* size) override {
    drain();
    if (out_.size() > max_size_) return false;  // the library's writer stops here
    *data = chunk_.data();
    *size = static_cast<int>(chunk_.size());
    filled_ = chunk_.size();
    written_ += chunk_.size();
    return true;
  }
  void BackUp(int count) override {
    filled_ -= static_cast<std::size_t>(count);
    written_ -= static_cast<std::size_t>(count);
  }
  std::int64_t ByteCount() const override { return static_cast<std::int64_t>(written_); }

  // Writes out what the library has put into the chunk.
  void drain() {
    std::string_view text(chunk_.data(), filled_);
    filled_ = 0;
    while (!text.empty()) {
      if (in_string_) {
        // Copy the run up to the next quote or backslash at once.
        std::size_t i = 0;
        if (escaped_) {
          escaped_ = false;
          i = 1;
        }
        const std::size_t stop = text.find_first_of("\"\\", i);
        const std::size_t end = stop == std::string_view::npos ? text.size() : stop + 1;
        out_.append(text.data(), end);
        if (stop != std::string_view::npos) {
          if (text[stop] == '"') {
            in_string_ = false;
          } else {
            escaped_ = true;
            if (end < text.size()) {  // the escaped character is here too
              out_ += text[end];
              escaped_ = false;
              text.remove_prefix(end + 1);
              continue;
            }
          }
        }
        text.remove_prefix(end);
        continue;
      }
      const char c = text.front();
      text.remove_prefix(1);
      if (open_ != 0) {
        const char opened = std::exchange(open_, '\0');
        out_ += opened;
        if (c == (opened == '{' ? '}' : ']')) {
          out_ += c;
          continue;
        }
        ++depth_;
        newline();
      }
      switch (c) {
        case '"':
          out_ += c;
          in_string_ = true;
          break;
        case '{':
        case '[':
          open_ = c;
          break;
        case '}':
        case ']':
          if (depth_ > 0) --depth_;
          newline();
          out_ += c;
          break;
        case ',':
          out_ += c;
          newline();
          break;
        case ':':
          out_ += ": ";
          break;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          break;
        default:
          out_ += c;
      }
    }
  }

  void finish() {
    drain();
    if (open_ != 0) out_ += std::exchange(open_, '\0');
  }

 private:
  void newline() {
    out_ += '\n';
    out_.append(depth_ * 2, ' ');
  }

  std::string& out_;
  std::vector<char>& chunk_;
  std::size_t max_size_;
  std::size_t filled_ = 0;
  std::size_t written_ = 0;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  char open_ = 0;
};

// Room for `more` bytes at the end of `text`, growing it geometrically.
void make_room(std::string& text, std::size_t more) {
  const std::size_t need = text.size() + more;
  if (need > text.capacity()) text.reserve(std::max(need, text.capacity() * 2));
}

}  // namespace

// What a call keeps for writing its messages: the resolver, the scratch chunk and the buffer the
// messages are encoded into for the library's writer (grown when needed, never cleared).
class AnswerJson::Writer {
 public:
  explicit Writer(const pb::DescriptorPool* pool) : resolver(pool), chunk(64 * 1024) {}
  CachingResolver resolver;
  std::vector<char> chunk;
  std::unique_ptr<std::uint8_t[]> encoded;
  std::size_t encoded_capacity = 0;
  const pb::Descriptor* type = nullptr;
  std::string type_url;
};

AnswerJson::AnswerJson(bool emit_default_values, bool as_array, std::size_t max_text)
    : emit_default_values_(emit_default_values), as_array_(as_array), max_text_(max_text) {}
AnswerJson::~AnswerJson() = default;
AnswerJson::AnswerJson(AnswerJson&&) noexcept = default;
AnswerJson& AnswerJson::operator=(AnswerJson&&) noexcept = default;

void AnswerJson::add(const pb::Message& message, std::string* spare) {
  ++count_;
  if (!error_.empty() || too_large_) return;
  const pb::Descriptor* type = message.GetDescriptor();
  if (!writer_) writer_ = std::make_unique<Writer>(type->file()->pool());
  Writer& w = *writer_;
  if (w.type != type) {
    w.type = type;
    w.type_url = "type.googleapis.com/" + type->full_name();
  }

  // The message's binary form, which the library's writer reads.
  const std::size_t size = message.ByteSizeLong();
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    error_ = "message of " + std::to_string(size) + " bytes is too large to write";
    return;
  }
  std::uint8_t* encoded = nullptr;
  if (spare != nullptr && spare->size() >= size && size > w.encoded_capacity) {
    encoded = reinterpret_cast<std::uint8_t*>(spare->data());
  } else {
    if (size > w.encoded_capacity) {
      w.encoded.reset(new std::uint8_t[size]);
      w.encoded_capacity = size;
    }
    encoded = w.encoded.get();
  }
  message.SerializeWithCachedSizesToArray(encoded);

  if (as_array_) text_ += count_ == 1 ? "[\n" : ",\n";
  make_room(text_, size + size / 2 + 64);  // bytes grow by a third in Base64; the names come on top
  pb::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = emit_default_values_;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = false;
  pb::io::ArrayInputStream input(encoded, static_cast<int>(size));
  PrettyJsonStream output(text_, w.chunk, max_text_);
  const auto status = pb::util::BinaryToJsonStream(&w.resolver, w.type_url, &input, &output, options);
  output.finish();
  if (text_.size() > max_text_) {
    too_large_ = true;
    std::string().swap(text_);
  } else if (!status.ok()) {
    error_ = std::string(status.message());
    text_.clear();
  }
}

std::string AnswerJson::take() {
  if (as_array_) text_ += count_ == 0 ? "[]" : "\n]";
  return std::move(text_);
}

JsonText message_to_json(const pb::Message& message, bool emit_default_values) {
  AnswerJson answer(emit_default_values);
  answer.add(message);
  if (!answer.error().empty()) return {false, answer.error()};
  return {true, answer.take()};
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
