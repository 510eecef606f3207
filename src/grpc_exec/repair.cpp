#include "grpc_exec/repair.h"

#include "grpc_exec/compile.h"
#include "grpc_exec/text.h"

#include <unordered_map>

namespace ombrelan::grpc_exec {
namespace {

namespace pb = google::protobuf;

using Visitor = std::function<void(const std::string& message_name, const std::string& type_name,
                                   pb::FieldDescriptorProto::Type type)>;

std::string file_scope(const pb::FileDescriptorProto& file) {
  return file.has_package() && !file.package().empty() ? "." + file.package() : std::string();
}

void collect_defined(const std::string& scope, const pb::RepeatedPtrField<pb::DescriptorProto>& messages,
                     const pb::RepeatedPtrField<pb::EnumDescriptorProto>& enums, NameSet& out) {
  for (const auto& e : enums) out.insert(scope + "." + e.name());
  for (const auto& message : messages) {
    const std::string full = scope + "." + message.name();
    collect_defined(full, message.nested_type(), message.enum_type(), out);
    out.insert(full);
  }
}

// Every field type reference of the messages, depth first, a message's own fields before its nested
// messages'.
void for_each_reference(const std::string& scope, const pb::RepeatedPtrField<pb::DescriptorProto>& messages,
                        const Visitor& visit) {
  for (const auto& message : messages) {
    const std::string full = scope + "." + message.name();
    for (const auto& field : message.field()) {
      if (field.has_type_name() && !field.type_name().empty()) visit(full, field.type_name(), field.type());
    }
    for_each_reference(full, message.nested_type(), visit);
  }
}

// Calls `visit` with each non-empty input and output type of the file's methods.
void for_each_method_type(const pb::FileDescriptorProto& file, const std::function<void(const std::string&)>& visit) {
  for (const auto& service : file.service()) {
    for (const auto& method : service.method()) {
      if (!method.input_type().empty()) visit(method.input_type());
      if (!method.output_type().empty()) visit(method.output_type());
    }
  }
}

std::string absolute(const std::string& name) { return !name.empty() && name.front() == '.' ? name : "." + name; }

// Keeps the entries of an index list that point at fetched imports, renumbered for the kept imports.
void renumber(pb::RepeatedField<std::int32_t>& indices, const std::vector<bool>& kept_flags) {
  std::vector<std::int32_t> out;
  for (const std::int32_t index : indices) {
    if (index < 0 || static_cast<std::size_t>(index) >= kept_flags.size() || !kept_flags[static_cast<std::size_t>(index)]) {
      continue;
    }
    std::int32_t before = 0;
    for (std::int32_t i = 0; i < index; ++i) before += kept_flags[static_cast<std::size_t>(i)] ? 1 : 0;
    out.push_back(before);
  }
  indices.Clear();
  for (const std::int32_t index : out) indices.Add(index);
}

bool contains(const pb::RepeatedPtrField<std::string>& list, const std::string& name) {
  for (const auto& entry : list) {
    if (entry == name) return true;
  }
  return false;
}

// The name protoc gives the entry message of a map field: the field name in CamelCase + "Entry".
std::string map_entry_name(std::string_view field_name) {
  std::string out;
  bool upper = true;
  for (const char c : field_name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  return out + "Entry";
}

// Map fields as some servers describe them: a repeated field of a nested message marked as a map
// entry, but named after the field in another way (e.g. "Labels" for the field "labels"), which the
// pool refuses. Such an entry is renamed to protoc's form and the field pointed at it, so that the
// field builds and reads as a map. Messages that already follow protoc's form are left as they are.
void mend_map_entries(const std::string& scope, pb::RepeatedPtrField<pb::DescriptorProto>& messages) {
  for (auto& message : messages) {
    const std::string full = scope + "." + message.name();
    mend_map_entries(full, *message.mutable_nested_type());
    NameSet nested_names;
    for (const auto& nested : message.nested_type()) nested_names.insert(nested.name());
    for (auto& field : *message.mutable_field()) {
      if (field.label() != pb::FieldDescriptorProto::LABEL_REPEATED || field.type_name().empty() ||
          (field.has_type() && field.type() != pb::FieldDescriptorProto::TYPE_MESSAGE)) {
        continue;
      }
      const std::string& type_name = field.type_name();
      std::string_view simple = type_name;
      if (simple.front() == '.') {
        if (simple.substr(0, full.size() + 1) != full + ".") continue;
        simple.remove_prefix(full.size() + 1);
      }
      if (simple.find('.') != std::string_view::npos) continue;
      const std::string wanted = map_entry_name(field.name());
      if (simple == wanted || nested_names.count(wanted) != 0) continue;
      for (auto& nested : *message.mutable_nested_type()) {
        if (nested.name() != simple || !nested.options().map_entry()) continue;
        nested_names.erase(nested.name());
        nested.set_name(wanted);
        nested_names.insert(wanted);
        field.set_type_name(full + "." + wanted);
        break;
      }
    }
  }
}

// Keeps the entries of `list` whose full name (scope + "." + name) none of the program's own files
// defines, noting the files that define the others.
template <class Element>
void drop_own_types(const std::string& scope, pb::RepeatedPtrField<Element>& list, std::set<std::string>& own) {
  pb::RepeatedPtrField<Element> kept;
  for (auto& element : list) {
    const std::string defining = builtin_file_defining(scope + "." + element.name());
    if (defining.empty()) {
      *kept.Add() = std::move(element);
    } else {
      own.insert(defining);
    }
  }
  list.Swap(&kept);
}

// A server's file of the protobuf package gives way to the program's own files of the well-known
// types. Servers describe those types in their own ways (one names the fields of Value after their
// JSON names, and bundles every type of the package in one file), while the JSON forms of these
// types are read and written by their exact fields. What the program does not know of such a file
// stays.
void take_own_files(FileMap& files, pb::FileDescriptorProto file) {
  std::set<std::string> own;
  if (is_builtin_file(file.name())) {
    own.insert(file.name());
  } else {
    const std::string scope = file_scope(file);
    drop_own_types(scope, *file.mutable_message_type(), own);
    drop_own_types(scope, *file.mutable_enum_type(), own);
    if (file.message_type_size() + file.enum_type_size() + file.service_size() + file.extension_size() > 0) {
      std::string name = file.name();
      files.insert_or_assign(std::move(name), std::move(file));
    }
  }
  for (const auto& name : own) {
    pb::FileDescriptorProto builtin;
    if (builtin_file(name, &builtin)) files.insert_or_assign(name, std::move(builtin));
  }
}

}  // namespace

std::string builtin_file_defining(const std::string& type) {
  static const std::unordered_map<std::string, std::string> defining = [] {
    std::unordered_map<std::string, std::string> out;
    for (const auto name : builtin_file_names) {
      pb::FileDescriptorProto file;
      if (!builtin_file(name, &file)) continue;
      for (const auto& defined : types_defined_in(file)) out.emplace(defined, std::string(name));
    }
    return out;
  }();
  const auto found = defining.find(type);
  return found == defining.end() ? std::string() : found->second;
}

std::string add_files(FileMap& files, const std::vector<std::string>& serialized) {
  for (const auto& bytes : serialized) {
    pb::FileDescriptorProto file;
    if (!file.ParseFromString(bytes)) {
      return "Invalid descriptor from gRPC reflection: failed to decode a FileDescriptorProto (" +
             std::to_string(bytes.size()) + " bytes)";
    }
    if (is_builtin_file(file.name()) || file.package() == "google.protobuf") {
      take_own_files(files, std::move(file));
      continue;
    }
    std::string name = file.name();
    files.insert_or_assign(std::move(name), std::move(file));
  }
  return "";
}

NameSet types_defined_in(const pb::FileDescriptorProto& file) {
  NameSet out;
  collect_defined(file_scope(file), file.message_type(), file.enum_type(), out);
  return out;
}

std::optional<std::string> resolve_name(std::string_view name, std::string_view scope, const NameSet& defined) {
  if (!name.empty() && name.front() == '.') {
    if (defined.count(std::string(name)) != 0) return std::string(name);
    return std::nullopt;
  }
  std::string current(scope);
  for (;;) {
    std::string candidate = current + "." + std::string(name);
    if (defined.count(candidate) != 0) return candidate;
    if (current.empty()) return std::nullopt;
    const auto dot = current.rfind('.');
    current = dot == std::string::npos ? std::string() : current.substr(0, dot);
  }
}

MissingMap type_references(const FileMap& files) {
  NameSet defined;
  for (const auto& [name, file] : files) {
    collect_defined(file_scope(file), file.message_type(), file.enum_type(), defined);
  }
  MissingMap missing;
  for (const auto& [name, file] : files) {
    for_each_reference(file_scope(file), file.message_type(),
                       [&](const std::string& message, const std::string& type_name, pb::FieldDescriptorProto::Type type) {
                         if (!resolve_name(type_name, message, defined)) {
                           missing[absolute(type_name)] = type == pb::FieldDescriptorProto::TYPE_ENUM;
                         }
                       });
    const std::string scope = file_scope(file);
    for_each_method_type(file, [&](const std::string& type_name) {
      if (!resolve_name(type_name, scope, defined)) missing[absolute(type_name)] = false;
    });
  }
  return missing;
}

void add_placeholders(FileMap& files) {
  for (auto& [name, file] : files) mend_map_entries(file_scope(file), *file.mutable_message_type());

  // Step 1: drop imports of files that were not fetched.
  std::unordered_set<std::string> fetched;
  for (const auto& entry : files) fetched.insert(entry.first);
  for (auto& [name, file] : files) {
    const std::vector<std::string> old(file.dependency().begin(), file.dependency().end());
    std::vector<bool> kept(old.size());
    for (std::size_t i = 0; i < old.size(); ++i) kept[i] = fetched.count(old[i]) != 0;
    renumber(*file.mutable_public_dependency(), kept);
    renumber(*file.mutable_weak_dependency(), kept);
    file.clear_dependency();
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (kept[i]) file.add_dependency(old[i]);
    }
  }

  // Step 2: every file imports the fetched files that define what it uses. Besides files that lost
  // imports, this mends servers that send their files with no imports at all.
  std::map<std::string, std::string> defining;
  for (const auto& [name, file] : files) {
    // In map order, so a name two files define ends up with the one that sorts last.
    for (const auto& type : types_defined_in(file)) defining[type] = file.name();
  }
  NameSet defined;
  for (const auto& entry : defining) defined.insert(entry.first);
  for (auto& [name, file] : files) {
    std::vector<std::string> imports;
    for_each_reference(file_scope(file), file.message_type(),
                       [&](const std::string& message, const std::string& type_name, pb::FieldDescriptorProto::Type) {
                         if (auto resolved = resolve_name(type_name, message, defined)) {
                           imports.push_back(defining[*resolved]);
                         }
                       });
    const std::string scope = file_scope(file);
    for_each_method_type(file, [&](const std::string& type_name) {
      if (auto resolved = resolve_name(type_name, scope, defined)) imports.push_back(defining[*resolved]);
    });
    for (const auto& import : imports) {
      if (import != file.name() && !contains(file.dependency(), import)) file.add_dependency(import);
    }
  }

  // Step 3: placeholders for the names that resolve nowhere, one file per package.
  const MissingMap missing = type_references(files);
  if (missing.empty()) return;
  std::map<std::string, pb::FileDescriptorProto> placeholders;
  std::map<std::string, std::string> provided_by;
  for (const auto& [missing_name, is_enum] : missing) {
    std::string_view rest = missing_name;
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    const auto dot = rest.rfind('.');
    const std::string package = dot == std::string_view::npos ? std::string() : std::string(rest.substr(0, dot));
    const std::string type = std::string(dot == std::string_view::npos ? rest : rest.substr(dot + 1));
    const std::string file_name = "ombrelan/missing/" + (package.empty() ? std::string("_") : package) + ".proto";
    auto [slot, created] = placeholders.try_emplace(file_name);
    pb::FileDescriptorProto& placeholder = slot->second;
    if (created) {
      placeholder.set_name(file_name);
      if (!package.empty()) placeholder.set_package(package);
      placeholder.set_syntax("proto3");
    }
    if (is_enum) {
      auto* e = placeholder.add_enum_type();
      e->set_name(type);
      auto* value = e->add_value();
      value->set_name(to_upper(type) + "_UNSPECIFIED");
      value->set_number(0);
    } else {
      placeholder.add_message_type()->set_name(type);
    }
    provided_by[missing_name] = file_name;
  }

  // Step 4: every file imports the placeholder files of the missing names it references.
  for (auto& [name, file] : files) {
    std::set<std::string> needed;
    const auto note = [&](const std::string& type_name) {
      const auto found = provided_by.find(absolute(type_name));
      if (found != provided_by.end()) needed.insert(found->second);
    };
    for_each_reference(file_scope(file), file.message_type(),
                       [&](const std::string&, const std::string& type_name, pb::FieldDescriptorProto::Type) {
                         note(type_name);
                       });
    for_each_method_type(file, note);
    for (const auto& import : needed) {
      if (!contains(file.dependency(), import)) file.add_dependency(import);
    }
  }

  // Step 5.
  for (auto& [file_name, placeholder] : placeholders) files.insert_or_assign(file_name, std::move(placeholder));
}

std::vector<pb::FileDescriptorProto> dependency_order(FileMap& files) {
  std::vector<std::string> names;
  for (const auto& entry : files) names.push_back(entry.first);
  std::unordered_set<std::string> visited;
  std::vector<pb::FileDescriptorProto> out;
  // Iterative depth-first walk: each frame is a file with the index of its next import.
  struct Frame {
    pb::FileDescriptorProto file;
    int next = 0;
  };
  for (const auto& start : names) {
    std::vector<Frame> stack;
    const auto enter = [&](const std::string& name) {
      if (!visited.insert(name).second) return;
      const auto found = files.find(name);
      if (found == files.end()) return;
      stack.push_back(Frame{std::move(found->second), 0});
      files.erase(found);
    };
    enter(start);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.file.dependency_size()) {
        const std::string import = top.file.dependency(top.next++);
        enter(import);
      } else {
        out.push_back(std::move(top.file));
        stack.pop_back();
      }
    }
  }
  files.clear();
  return out;
}

}  // namespace ombrelan::grpc_exec
