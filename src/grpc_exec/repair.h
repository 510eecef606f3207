#pragma once
// Repair of a set of file descriptors fetched from a server: imports of files that were not fetched
// are dropped, files get imports of the fetched files that define what they use, and types that no
// file defines are supplied as empty placeholders, so that the set builds into one pool.

#include <google/protobuf/descriptor.pb.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ombrelan::grpc_exec {

// Fetched files by name, ordered by the bytes of the name.
using FileMap = std::map<std::string, google::protobuf::FileDescriptorProto>;
// Referenced type names (absolute form, leading ".") that no file defines, each with whether it was
// last referenced as an enum.
using MissingMap = std::map<std::string, bool>;
using NameSet = std::unordered_set<std::string>;

// Decodes serialized FileDescriptorProto into the map (a later file of a name replaces the earlier).
// The well-known types are taken from the program's own files, whatever the server describes: a file
// of the protobuf package brings the program's files that define its types instead of them.
// "" or "Invalid descriptor from gRPC reflection: " and the reason; files decoded before stay.
std::string add_files(FileMap& files, const std::vector<std::string>& serialized);

// The full names (".pkg.Msg", ".pkg.Msg.Inner", ".pkg.Enum") of the messages and enums of a file.
NameSet types_defined_in(const google::protobuf::FileDescriptorProto& file);

// The name a type reference resolves to from `scope` by the protobuf scoping rule, if `defined` holds it.
std::optional<std::string> resolve_name(std::string_view name, std::string_view scope, const NameSet& defined);

// The name of the program's own well-known file that defines `type` (".google.protobuf.Value"), or "".
std::string builtin_file_defining(const std::string& type);

MissingMap type_references(const FileMap& files);

void add_placeholders(FileMap& files);

// The files in an order in which each follows its imports (cycles aside); the map is emptied.
std::vector<google::protobuf::FileDescriptorProto> dependency_order(FileMap& files);

}  // namespace ombrelan::grpc_exec
