#include "grpc_exec/codec.h"

#include "common/json.h"
#include "grpc_exec/deep_json.h"
#include "grpc_exec/text.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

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

namespace {

using Json = nlohmann::ordered_json;

// The field a JSON key names, as the reader matches it: the field's name or its JSON name, or an
// extension of the type written as "[full.name]".
const pb::FieldDescriptor* field_for_key(const pb::Descriptor& type, const std::string& key) {
  if (key.size() > 2 && key.front() == '[' && key.back() == ']') {
    const auto* extension = type.file()->pool()->FindExtensionByName(key.substr(1, key.size() - 2));
    return extension != nullptr && extension->containing_type() == &type ? extension : nullptr;
  }
  if (const auto* field = type.FindFieldByName(key)) return field;
  for (int i = 0; i < type.field_count(); ++i) {
    if (type.field(i)->json_name() == key) return type.field(i);
  }
  return nullptr;
}

bool drop_unknown_keys(Json& value, const pb::Descriptor& type);

// Drops the unknown keys inside the value of one field.
bool drop_unknown_keys_of_field(Json& value, const pb::FieldDescriptor& field) {
  if (field.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) return false;
  bool dropped = false;
  if (field.is_map()) {
    const pb::FieldDescriptor* entry_value = field.message_type()->map_value();
    if (!value.is_object() || entry_value->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) return false;
    for (auto& [key, member] : value.items()) dropped |= drop_unknown_keys(member, *entry_value->message_type());
  } else if (field.is_repeated()) {
    if (!value.is_array()) return false;
    for (auto& element : value) dropped |= drop_unknown_keys(element, *field.message_type());
  } else {
    dropped = drop_unknown_keys(value, *field.message_type());
  }
  return dropped;
}

// Drops the keys of an object that name no field of `type`, but `keep`.
bool drop_unknown_members(Json& object, const pb::Descriptor& type, std::string_view keep = {}) {
  bool dropped = false;
  for (auto it = object.begin(); it != object.end();) {
    if (!keep.empty() && it.key() == keep) {
      ++it;
      continue;
    }
    const pb::FieldDescriptor* field = field_for_key(type, it.key());
    if (field == nullptr) {
      it = object.erase(it);
      dropped = true;
      continue;
    }
    dropped |= drop_unknown_keys_of_field(it.value(), *field);
    ++it;
  }
  return dropped;
}

// Drops, at every depth, the keys of the JSON of a message of `type` that name no field; true when
// it dropped any. Values in a well-known type's own form, and values the reader will refuse anyway,
// are left as they are.
bool drop_unknown_keys(Json& value, const pb::Descriptor& type) {
  if (!value.is_object() || has_own_json_form(type)) return false;
  if (type.full_name() != "google.protobuf.Any") return drop_unknown_members(value, type);
  // {"@type": ".../full.Name", and the fields of that type, or "value" for a type of its own form}
  const auto url = value.find("@type");
  if (url == value.end() || !url->is_string()) return false;
  const std::string& text = url->get_ref<const std::string&>();
  const auto* packed = type.file()->pool()->FindMessageTypeByName(text.substr(text.rfind('/') + 1));
  if (packed == nullptr) return false;
  if (has_own_json_form(*packed) || packed->full_name() == "google.protobuf.Any") {
    const auto inner = value.find("value");
    return inner != value.end() && drop_unknown_keys(*inner, *packed);
  }
  return drop_unknown_members(value, *packed, "@type");
}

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

// The reader's text, without the separator it puts before an empty location.
std::string reader_text(const pb::util::Status& status) {
  std::string_view text(status.message().data(), status.message().size());
  if (text.substr(0, 2) == ": ") text.remove_prefix(2);
  return std::string(text);
}

}  // namespace

std::variant<MessagePtr, std::string> message_from_json(pb::DynamicMessageFactory& factory,
                                                        const pb::Descriptor& type, std::string_view json) {
  return message_from_json(factory, type, json, DeepJsonLimits{});
}

std::variant<MessagePtr, std::string> message_from_json(pb::DynamicMessageFactory& factory,
                                                        const pb::Descriptor& type, std::string_view json,
                                                        const DeepJsonLimits& limits) {
  const std::string prefix = "Could not parse the gRPC message JSON: ";
  CachingResolver resolver(type.file()->pool());
  const std::string url = "type.googleapis.com/" + type.full_name();
  // The reader is strict: told to skip unknown keys, it would also skip enum names the type does not
  // define and content a type cannot hold, and the message would go out with less than was written.
  // Unknown keys are skipped by dropping them here, and only when the strict reading fails.
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  // Text the library's reader takes whole goes to it; deeper text to the joined reading, which reads
  // and judges as it does. The outcome is the reader's text, or "" with the binary form.
  auto strict = [&](std::string_view text, std::string& binary) -> std::string {
    if (common::json_nesting_within(text, static_cast<std::size_t>(limits.reader_whole))) {
      const auto status = guarded([&] {
        return pb::util::JsonToBinaryString(&resolver, url, pb::StringPiece(text.data(), text.size()), &binary,
                                            options);
      });
      return status.ok() ? std::string() : reader_text(status);
    }
    const common::ParsedJson parsed = common::parse_json(text);
    if (parsed.outcome == common::ParsedJson::Outcome::too_deep) return std::string(nesting_limit_text);
    if (!parsed.ok()) return parsed.error;
    DeepJsonReader reader(resolver, *type.file()->pool(), limits);
    return reader.read(text, type, binary) ? std::string() : reader_text(reader.status());
  };
  std::string binary;
  if (std::string error = strict(json, binary); !error.empty()) {
    common::ParsedJson parsed = common::parse_json(json);
    if (!parsed.ok() || !drop_unknown_keys(parsed.value, type)) return prefix + error;
    std::string known;
    common::append_json(known, parsed.value);
    binary.clear();
    error = strict(known, binary);
    if (!error.empty()) return prefix + error;
  }
  MessagePtr message(factory.GetPrototype(&type)->New());
  if (!parse_bounded(binary, *message) || !message->IsInitialized()) {
    return prefix + "JSON transcoder produced invalid protobuf output.";
  }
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
      return "Could not parse the gRPC message array: " + std::string(nesting_limit_text);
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
    return "Could not parse the gRPC message JSON: " + std::string(nesting_limit_text);
  }
  auto one = message_from_json(factory, *method.input_type(), text);
  if (auto* error = std::get_if<std::string>(&one)) return std::move(*error);
  messages.push_back(std::move(std::get<MessagePtr>(one)));
  return messages;
}

namespace {

// An output stream for the library's compact JSON that re-indents it on the way into `out`: two
// spaces per level, ": " after keys, "{}" and "[]" when empty (as pretty_json). The library writes
// into one scratch chunk, reused; nothing is cleared or copied twice. Text nested more than
// `max_depth` levels is not written: the stream stops there.
class PrettyJsonStream : public pb::io::ZeroCopyOutputStream {
 public:
  PrettyJsonStream(std::string& out, std::vector<char>& chunk, std::size_t max_size, std::size_t max_depth)
      : out_(out), chunk_(chunk), max_size_(max_size), max_depth_(max_depth) {}

  bool Next(void** data, int* size) override {
    drain();
    if (out_.size() > max_size_ || too_deep_) return false;  // the library's writer stops here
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
    const std::string_view text(chunk_.data(), filled_);
    filled_ = 0;
    write(text);
  }

  // Writes out compact JSON text that did not come through the chunk.
  void write(std::string_view text) {
    while (!text.empty() && !too_deep_) {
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
          --nesting_;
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
          if (++nesting_ > max_depth_) {
            too_deep_ = true;
            return;
          }
          open_ = c;
          break;
        case '}':
        case ']':
          if (nesting_ > 0) --nesting_;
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

  // True once the text went deeper than `max_depth`.
  bool too_deep() const { return too_deep_; }

 private:
  void newline() {
    out_ += '\n';
    out_.append(depth_ * 2, ' ');
  }

  std::string& out_;
  std::vector<char>& chunk_;
  std::size_t max_size_;
  std::size_t max_depth_;
  std::size_t nesting_ = 0;  // arrays and objects open, the one waiting in open_ included
  bool too_deep_ = false;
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

// What a call keeps for writing its messages: the resolver, the scratch chunk, the buffer the
// messages are encoded into for the library's writer (grown when needed, never cleared), what the
// types of its messages tell of their nesting, and the writer of messages nested deeper than the
// library's writer goes (made when one may come).
class AnswerJson::Writer {
 public:
  Writer(const pb::DescriptorPool* pool, bool emit_default_values) : resolver(pool), chunk(64 * 1024) {
    options.add_whitespace = false;
    options.always_print_primitive_fields = emit_default_values;
    options.always_print_enums_as_ints = false;
    options.preserve_proto_field_names = false;
  }
  CachingResolver resolver;
  pb::util::JsonPrintOptions options;
  std::vector<char> chunk;
  std::unique_ptr<std::uint8_t[]> encoded;
  std::size_t encoded_capacity = 0;
  const pb::Descriptor* type = nullptr;
  std::string type_url;
  TypeNesting nesting;
  std::unique_ptr<DeepJsonWriter> deep;
};

AnswerJson::AnswerJson(bool emit_default_values, bool as_array, std::size_t max_text, DeepJsonLimits limits)
    : emit_default_values_(emit_default_values), as_array_(as_array), max_text_(max_text), limits_(limits) {}
AnswerJson::~AnswerJson() = default;
AnswerJson::AnswerJson(AnswerJson&&) noexcept = default;
AnswerJson& AnswerJson::operator=(AnswerJson&&) noexcept = default;

void AnswerJson::add(const pb::Message& message, std::string* spare) {
  ++count_;
  if (!error_.empty() || too_large_) return;
  const pb::Descriptor* type = message.GetDescriptor();
  if (!writer_) writer_ = std::make_unique<Writer>(type->file()->pool(), emit_default_values_);
  Writer& w = *writer_;
  if (w.type != type) {
    w.type = type;
    w.type_url = "type.googleapis.com/" + type->full_name();
  }

  // The message's binary form, which the library's writer reads.
  const std::size_t size = message.ByteSizeLong();
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    fail("message of " + std::to_string(size) + " bytes is too large to write");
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

  // A message nested deeper than the library's writer goes is joined from the parts it writes.
  std::string joined;
  if (!w.nesting.always_within(*type, limits_.writer_part)) {
    if (!w.deep) w.deep = std::make_unique<DeepJsonWriter>(w.resolver, *type->file()->pool(), w.options, limits_);
    const std::string_view bytes(reinterpret_cast<const char*>(encoded), size);
    switch (w.deep->write(*type, bytes, joined)) {
      case DeepJsonWriter::Outcome::fits:
      case DeepJsonWriter::Outcome::written:
        break;
      case DeepJsonWriter::Outcome::too_deep:
        fail(std::string(nesting_limit_text));
        return;
      case DeepJsonWriter::Outcome::failed:
        fail(w.deep->error());
        return;
    }
  }

  if (joined.size() > max_text_) {  // its pretty form is longer still
    too_large_ = true;
    std::string().swap(text_);
    return;
  }
  if (as_array_) text_ += count_ == 1 ? "[\n" : ",\n";
  PrettyJsonStream output(text_, w.chunk, max_text_, common::max_json_depth);
  pb::util::Status status;
  if (joined.empty()) {
    make_room(text_, size + size / 2 + 64);  // bytes grow by a third in Base64; the names come on top
    status = guarded([&] {
      pb::io::ArrayInputStream input(encoded, static_cast<int>(size));
      return pb::util::BinaryToJsonStream(&w.resolver, w.type_url, &input, &output, w.options);
    });
  } else {
    make_room(text_, 2 * joined.size());
    output.write(joined);
  }
  output.finish();
  if (output.too_deep()) {
    fail(std::string(nesting_limit_text));
  } else if (text_.size() > max_text_) {
    too_large_ = true;
    std::string().swap(text_);
  } else if (!status.ok()) {
    fail(std::string(status.message()));
  }
}

void AnswerJson::add_unwritable(std::string reason) {
  ++count_;
  if (error_.empty() && !too_large_) fail(std::move(reason));
}

void AnswerJson::fail(std::string error) {
  error_ = std::move(error);
  text_.clear();
}

std::string AnswerJson::take() {
  if (as_array_) text_ += count_ == 0 ? "[]" : "\n]";
  return std::move(text_);
}

Decoded decode_message(std::string_view bytes, pb::Message& message) {
  message.Clear();
  if (parse_bounded(bytes, message)) return message.IsInitialized() ? Decoded::ok : Decoded::invalid;
  return wire_shape(message, bytes) == WireShape::too_deep ? Decoded::too_deep : Decoded::invalid;
}

JsonText message_to_json(const pb::Message& message, bool emit_default_values, const DeepJsonLimits& limits) {
  AnswerJson answer(emit_default_values, false, std::numeric_limits<std::size_t>::max(), limits);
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
