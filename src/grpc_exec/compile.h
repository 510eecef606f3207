#pragma once
// Compiling the pasted text of one .proto file into a descriptor pool. The text may import the
// protobuf well-known files and nothing else.

#include <google/protobuf/descriptor.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace ombrelan::grpc_exec {

// The name under which pasted text is compiled.
inline constexpr std::string_view pasted_file_name = "ombrelan_import.proto";

// A descriptor pool that owns whatever backs it.
class Schema {
 public:
  virtual ~Schema() = default;
  virtual const google::protobuf::DescriptorPool& pool() const = 0;
};

// The well-known files the compiler knows without being given them.
inline constexpr std::array<std::string_view, 12> builtin_file_names{
    "google/protobuf/any.proto",          "google/protobuf/api.proto",
    "google/protobuf/descriptor.proto",   "google/protobuf/duration.proto",
    "google/protobuf/empty.proto",        "google/protobuf/field_mask.proto",
    "google/protobuf/source_context.proto", "google/protobuf/struct.proto",
    "google/protobuf/timestamp.proto",    "google/protobuf/type.proto",
    "google/protobuf/wrappers.proto",     "google/protobuf/compiler/plugin.proto"};

// Whether `name` is one of them.
bool is_builtin_file(std::string_view name);
// The descriptor of a well-known file; false when `name` is not one.
bool builtin_file(std::string_view name, google::protobuf::FileDescriptorProto* out);

// The pool holding "ombrelan_import.proto" and its imports, or the error text.
std::variant<std::unique_ptr<Schema>, std::string> compile_definition(std::string_view text);

}  // namespace ombrelan::grpc_exec
