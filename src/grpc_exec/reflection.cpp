/*
 * Speaks the server reflection protocol over a Channel, encoding requests and decoding replies
 * field by field at the wire level, and gathers the descriptor files a server serves into a pool.
 * reflection_exchange sends one request to one protocol service and keeps only the first reply.
 * reflection_query tries v1, then v1alpha, and turns statuses into text. reflected_pool fetches
 * the files behind the wanted symbols, then their missing imports and types until a round finds
 * nothing new; it adds placeholders and orders the files for build_pool, which notes the services
 * that did not build.
 */
#include "grpc_exec/reflection.h"

#include "grpc_exec/repair.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <unordered_map>
#include <unordered_set>

namespace ombrelan::grpc_exec {
namespace {

namespace pb = google::protobuf;
using pb::internal::WireFormatLite;

constexpr std::string_view v1_service = "grpc.reflection.v1.ServerReflection";
constexpr std::string_view v1alpha_service = "grpc.reflection.v1alpha.ServerReflection";

// ServerReflectionRequest with one of file_by_filename (3), file_containing_symbol (4), list_services (7).
std::string encode_request(const Query& query) {
  // A list_services query still writes field 7, holding an empty string, so the server sees which
  // question is meant. A file_by_name query for "a.proto" gives tag 26 (3 << 3 | 2), length 7,
  // then the name.
  int field = 7;
  if (query.kind == Query::Kind::file_by_name) field = 3;
  if (query.kind == Query::Kind::file_containing_symbol) field = 4;
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    WireFormatLite::WriteString(field, query.kind == Query::Kind::list_services ? std::string() : query.argument,
                                &coded);
  }
  return out;
}

// The repeated length-delimited field `wanted` of a message, each entry's bytes, or nullopt when the
// message does not parse.
std::optional<std::vector<std::string>> repeated_bytes(const std::string& message, std::uint32_t wanted) {
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(message.data()), static_cast<int>(message.size()));
  std::vector<std::string> out;
  // ReadTag gives 0 both at the end and on a bad tag; ConsumedEntireMessage afterwards tells a
  // clean end from a broken one.
  while (const std::uint32_t tag = in.ReadTag()) {
    // Other fields, and field wanted with another wire type, are skipped rather than rejected.
    if (static_cast<std::uint32_t>(WireFormatLite::GetTagFieldNumber(tag)) == wanted &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::string value;
      if (!WireFormatLite::ReadBytes(&in, &value)) return std::nullopt;
      out.push_back(std::move(value));
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return std::nullopt;
    }
  }
  if (!in.ConsumedEntireMessage()) return std::nullopt;
  return out;
}

// The answer a ServerReflectionResponse carries in its `message_response`.
std::optional<Answer> decode_response(const std::string& message) {
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(message.data()), static_cast<int>(message.size()));
  // Fields 4 to 7 are taken as members of one oneof, and the last one read replaces any earlier
  // one. Only 4 (files) and 6 (service list) are decoded below; 5 and 7 give an answer of kind
  // nothing.
  std::optional<std::pair<std::uint32_t, std::string>> response;  // the last member of the oneof
  while (const std::uint32_t tag = in.ReadTag()) {
    const auto field = static_cast<std::uint32_t>(WireFormatLite::GetTagFieldNumber(tag));
    if (field >= 4 && field <= 7 && WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::string value;
      if (!WireFormatLite::ReadBytes(&in, &value)) return std::nullopt;
      response.emplace(field, std::move(value));
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return std::nullopt;
    }
  }
  if (!in.ConsumedEntireMessage()) return std::nullopt;
  Answer answer;
  // No member at all yields an answer of kind nothing, not a decoding failure.
  if (!response) return answer;
  if (response->first == 4) {
    auto files = repeated_bytes(response->second, 1);
    if (!files) return std::nullopt;
    answer.kind = Answer::Kind::file_descriptors;
    answer.items = std::move(*files);
  } else if (response->first == 6) {
    auto services = repeated_bytes(response->second, 1);
    if (!services) return std::nullopt;
    answer.kind = Answer::Kind::service_names;
    for (const auto& service : *services) {
      auto name = repeated_bytes(service, 1);
      if (!name) return std::nullopt;
      // Each list entry is a message whose field 1 is the service name. The last occurrence wins,
      // and an entry without one gives an empty name, so items keeps one entry per service.
      answer.items.push_back(name->empty() ? std::string() : name->back());
    }
  }
  return answer;
}

class ReflectedSchema : public Schema {
 public:
  // pool_ is public so build_pool can build files into it; callers see it only through Schema.
  const pb::DescriptorPool& pool() const override { return pool_; }
  pb::DescriptorPool pool_;
};

class Collector : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name, const pb::Message*, ErrorLocation,
                const std::string& message) override {
    // Several errors are joined with "; ", each as file, element and message separated by ": ",
    // leaving out the element when it is empty.
    if (!text.empty()) text += "; ";
    text += filename + ": " + (element_name.empty() ? std::string() : element_name + ": ") + message;
  }
  std::string text;
};

}  // namespace

std::variant<Answer, Status> reflection_exchange(Channel& channel, std::string_view service, const Query& query,
                                                 Clock::time_point expires, bool& expired) {
  expired = false;
  // A channel that is not ready ends the exchange as unknown, carrying its text, without making a
  // call.
  if (std::string error = channel.ready(); !error.empty()) return Status{code::unknown, error, {}};
  CallSetup setup;
  setup.path = "/" + std::string(service) + "/ServerReflectionInfo";
  setup.messages.push_back(encode_request(query));
  setup.first_message_only = true;
  setup.expires = expires;
  std::optional<std::string> first;
  setup.on_message = [&](std::string&& message) -> std::optional<Status> {
    first = std::move(message);
    return std::nullopt;
  };
  CallResult result = channel.call(setup);
  // On expiry the empty Answer means nothing; callers must check expired before using the result.
  if (result.expired) {
    expired = true;
    return Answer{};
  }
  // A received reply is decoded even if the call then ended with an error status; the status
  // counts only when no reply came.
  if (first) {
    auto answer = decode_response(*first);
    if (!answer) return Status{code::internal, "failed to decode Protobuf message: ServerReflectionResponse", {}};
    return std::move(*answer);
  }
  if (result.status.code != code::ok) return std::move(result.status);
  return Answer{};
}

QueryResult reflection_query(Channel& channel, const Query& query, Clock::time_point expires) {
  bool expired = false;
  // Only unimplemented falls back to v1alpha; any other status is final. Both attempts share
  // expires, so the second gets only the time that is left.
  auto outcome = reflection_exchange(channel, v1_service, query, expires, expired);
  if (!expired) {
    if (const auto* status = std::get_if<Status>(&outcome); status != nullptr && status->code == code::unimplemented) {
      outcome = reflection_exchange(channel, v1alpha_service, query, expires, expired);
    }
  }
  // Expiry in either attempt gives the timeout text.
  if (expired) return std::string(reflection_timed_out);
  if (auto* answer = std::get_if<Answer>(&outcome)) return std::move(*answer);
  const Status& status = std::get<Status>(outcome);
  // not_found becomes an empty answer, so an unknown symbol or file leaves a gap for later steps
  // instead of ending the command.
  if (status.code == code::not_found) return Answer{};
  return "gRPC reflection failed: " + status.message + " (" + std::string(status_name(status.code)) + ")";
}

namespace {

// Asks for the files that define `symbol`. A name without a package that the server does not know is
// asked again with a leading ".": some servers know the members of files without a package so.
QueryResult file_containing(Channel& channel, const std::string& symbol, Clock::time_point expires) {
  auto result = reflection_query(channel, Query{Query::Kind::file_containing_symbol, symbol}, expires);
  const auto* answer = std::get_if<Answer>(&result);
  // The dotted retry happens only when the first answer brought no files and the symbol is
  // non-empty and has no dot; errors and file answers return at once. For example, an unanswered
  // "Ping" is asked again as ".Ping".
  if (answer == nullptr || answer->kind == Answer::Kind::file_descriptors || symbol.empty() ||
      symbol.find('.') != std::string::npos) {
    return result;
  }
  return reflection_query(channel, Query{Query::Kind::file_containing_symbol, "." + symbol}, expires);
}

}  // namespace

ReflectedPool build_pool(std::vector<pb::FileDescriptorProto> files) {
  auto schema = std::make_unique<ReflectedSchema>();
  ReflectedPool out;
  std::unordered_map<std::string, std::string> failed;  // file name → why
  for (const auto& file : files) {
    std::string why;
    // Relies on building order: a file that imports an already failed file takes over that reason
    // without being built. If a.proto failed, b.proto importing it lists its services with
    // a.proto's text.
    for (const auto& import : file.dependency()) {
      if (const auto found = failed.find(import); found != failed.end()) {
        why = found->second;
        break;
      }
    }
    if (why.empty()) {
      Collector errors;
      if (schema->pool_.BuildFileCollectingErrors(file, &errors) != nullptr) continue;
      why = "Invalid descriptors from gRPC reflection: " +
            (errors.text.empty() ? file.name() + ": could not be built" : errors.text);
    }
    const std::string scope = file.package().empty() ? std::string() : file.package() + ".";
    // A full service name is the package, a dot, and the name, so "shop" and "Cart" give
    // "shop.Cart"; emplace keeps the first reason for a repeated name.
    for (const auto& service : file.service()) out.unreadable_services.emplace(scope + service.name(), why);
    failed.emplace(file.name(), std::move(why));
  }
  out.schema = std::move(schema);
  return out;
}

std::variant<ReflectedPool, std::string> reflected_pool(Channel& channel, const std::vector<std::string>& symbols,
                                                        Clock::time_point expires) {
  FileMap files;
  for (const auto& symbol : symbols) {
    auto result = file_containing(channel, symbol, expires);
    // Any error text ends the whole command; answers without files, such as the empty one for an
    // unknown symbol, add nothing.
    if (auto* error = std::get_if<std::string>(&result)) return std::move(*error);
    const Answer& answer = std::get<Answer>(result);
    if (answer.kind == Answer::Kind::file_descriptors) {
      if (std::string error = add_files(files, answer.items); !error.empty()) return error;
    }
  }

  // Names already asked for, files and types alike. Each round asks only for names that are
  // neither present nor settled, so the loop ends once a round finds no such import or unresolved
  // type.
  std::unordered_set<std::string> settled;
  for (;;) {
    std::vector<std::string> missing_files;
    for (const auto& [name, file] : files) {
      for (const auto& import : file.dependency()) {
        if (files.count(import) == 0 && settled.count(import) == 0) missing_files.push_back(import);
      }
    }
    std::vector<std::string> missing_types;
    for (const auto& [name, is_enum] : type_references(files)) {
      if (settled.count(name) == 0) missing_types.push_back(name);
    }
    if (missing_files.empty() && missing_types.empty()) break;

    // The program's own well-known files are taken without asking: whatever the server has of them
    // would give way to them (add_files).
    // Each name is asked for once: a server may answer with a file of another name, or with one that
    // gives way to the program's own, and asking again would only repeat that answer.
    for (const auto& name : missing_files) {
      settled.insert(name);
      pb::FileDescriptorProto own;
      if (builtin_file(name, &own)) {
        files.insert_or_assign(name, std::move(own));
        continue;
      }
      auto result = reflection_query(channel, Query{Query::Kind::file_by_name, name}, expires);
      if (auto* error = std::get_if<std::string>(&result)) return std::move(*error);
      const Answer& answer = std::get<Answer>(result);
      // An empty answer leaves the name unresolved; add_placeholders covers it after the loop.
      if (answer.kind == Answer::Kind::file_descriptors && !answer.items.empty()) {
        if (std::string error = add_files(files, answer.items); !error.empty()) return error;
      }
    }
    for (const auto& name : missing_types) {
      settled.insert(name);
      // A type that one of the program's own files defines is served from that file; emplace keeps
      // a copy that is already present.
      if (const std::string own = builtin_file_defining(name); !own.empty()) {
        pb::FileDescriptorProto file;
        if (files.count(own) == 0 && builtin_file(own, &file)) files.emplace(own, std::move(file));
        continue;
      }
      std::string_view symbol = name;
      while (!symbol.empty() && symbol.front() == '.') symbol.remove_prefix(1);
      auto result = file_containing(channel, std::string(symbol), expires);
      if (auto* error = std::get_if<std::string>(&result)) return std::move(*error);
      const Answer& answer = std::get<Answer>(result);
      if (answer.kind == Answer::Kind::file_descriptors && !answer.items.empty()) {
        if (std::string error = add_files(files, answer.items); !error.empty()) return error;
      }
    }
  }

  // Placeholders stand in for whatever stayed unresolved. dependency_order then puts each file
  // after its imports, which build_pool relies on.
  add_placeholders(files);
  return build_pool(dependency_order(files));
}

}  // namespace ombrelan::grpc_exec
