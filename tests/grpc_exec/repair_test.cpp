// Repair of fetched descriptor sets: dropped imports, defining imports, placeholders, order.

#include <gtest/gtest.h>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <nlohmann/json.hpp>

#include "grpc_exec/codec.h"
#include "grpc_exec/reflection.h"
#include "grpc_exec/repair.h"

namespace ombrelan::grpc_exec {
namespace {

namespace pb = google::protobuf;

// Parses one descriptor from text format and fails the test if the text is not valid.
pb::FileDescriptorProto file(const std::string& text) {
  pb::FileDescriptorProto out;
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, &out)) << text;
  return out;
}

// Builds a file map keyed by file name; a later text with the same name replaces the earlier one.
FileMap map_of(std::initializer_list<std::string> texts) {
  FileMap files;
  for (const auto& text : texts) {
    auto f = file(text);
    files[f.name()] = f;
  }
  return files;
}

// Lists the names of the files in their given order, so an ordering can be checked.
std::vector<std::string> names(const std::vector<pb::FileDescriptorProto>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name());
  return out;
}

// Returns a file's imports as a plain vector that one check can compare.
std::vector<std::string> deps(const pb::FileDescriptorProto& f) { return {f.dependency().begin(), f.dependency().end()}; }

TEST(DescriptorRepair, RepairsTheWorkedExampleIntoABuildableSet) {
  // item.proto imports a file never fetched, plus vendor/money.proto, also absent and marked
  // public. It names types absolutely, relatively as an enum, and with their package, and its
  // method returns a type from a package nobody sent.
  FileMap files = map_of({
      R"(name: "shop/common.proto" package: "shop" syntax: "proto3" message_type { name: "Tag" })",
      R"(name: "shop/item.proto" package: "shop" syntax: "proto3"
         dependency: "google/api/annotations.proto" dependency: "shop/common.proto" dependency: "vendor/money.proto"
         public_dependency: 2
         message_type { name: "Item"
           field { name: "price" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".vendor.Money" json_name: "price" }
           field { name: "color" number: 2 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: "Color" json_name: "color" }
           field { name: "tag" number: 3 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: "shop.Tag" json_name: "tag" } }
         service { name: "Shop" method { name: "Get" input_type: "Item" output_type: ".google.type.Date" } })",
  });
  // type_references maps each type name that no file defines to whether it is used as an enum. The
  // relative "Color" resolves nowhere and is kept at the root as ".Color", while shop.Tag resolves
  // to common.proto.
  const MissingMap missing = type_references(files);
  EXPECT_EQ(missing, (MissingMap{{".Color", true}, {".google.type.Date", false}, {".vendor.Money", false}}));

  // The absent imports go, and one placeholder file per missing package is imported in their place
  // under ombrelan/missing/, with "_" for the root. The public index pointed at a dropped import,
  // so it goes too.
  add_placeholders(files);
  const auto& item = files.at("shop/item.proto");
  auto item_deps = deps(item);
  ASSERT_EQ(item_deps.size(), 4u);
  EXPECT_EQ(item_deps[0], "shop/common.proto");
  // The test relies on no order for the added imports, so they are sorted after the one kept
  // import.
  std::sort(item_deps.begin() + 1, item_deps.end());
  EXPECT_EQ(item_deps, (std::vector<std::string>{"shop/common.proto", "ombrelan/missing/_.proto",
                                                 "ombrelan/missing/google.type.proto", "ombrelan/missing/vendor.proto"}));
  EXPECT_EQ(item.public_dependency_size(), 0);
  // A placeholder enum gets the single zero value proto3 needs, named after the type upper-cased
  // plus _UNSPECIFIED; a placeholder message is empty.
  EXPECT_EQ(files.at("ombrelan/missing/_.proto").ShortDebugString(),
            "name: \"ombrelan/missing/_.proto\" enum_type { name: \"Color\" value { name: \"COLOR_UNSPECIFIED\" "
            "number: 0 } } syntax: \"proto3\"");
  EXPECT_EQ(files.at("ombrelan/missing/vendor.proto").ShortDebugString(),
            "name: \"ombrelan/missing/vendor.proto\" package: \"vendor\" message_type { name: \"Money\" } "
            "syntax: \"proto3\"");

  // dependency_order moves the files out of the map and lists each one after its imports. Here the
  // placeholders, which import nothing, come first.
  auto ordered = dependency_order(files);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(names(ordered), (std::vector<std::string>{"ombrelan/missing/_.proto", "ombrelan/missing/google.type.proto",
                                                      "ombrelan/missing/vendor.proto", "shop/common.proto",
                                                      "shop/item.proto"}));
  // The repaired set builds, and every service in it is readable.
  auto built = build_pool(std::move(ordered));
  EXPECT_TRUE(built.unreadable_services.empty());
  EXPECT_NE(built.schema->pool().FindServiceByName("shop.Shop"), nullptr);
}

TEST(DescriptorRepair, RenumbersPublicAndWeakImports) {
  // Two of f's four imports, b and c, are absent, so the public and weak indexes are renumbered to
  // the kept imports. Index 0 stays 0 and index 3 (d) becomes 1. The index of the dropped c
  // vanishes, as do the out-of-range -1 and 9, and the repeated weak index stays repeated.
  FileMap files = map_of({
      R"(name: "a")", R"(name: "d")",
      R"(name: "f" dependency: "a" dependency: "b" dependency: "c" dependency: "d"
         public_dependency: 0 public_dependency: 2 public_dependency: 3 public_dependency: -1 public_dependency: 9
         weak_dependency: 3 weak_dependency: 3)",
      R"(name: "whole" dependency: "a" dependency: "d" public_dependency: 1 weak_dependency: 0)",
  });
  add_placeholders(files);
  EXPECT_EQ(files.at("f").ShortDebugString(),
            "name: \"f\" dependency: \"a\" dependency: \"d\" public_dependency: 0 public_dependency: 1 "
            "weak_dependency: 1 weak_dependency: 1");
  // A file whose imports all exist keeps its indexes unchanged.
  EXPECT_EQ(files.at("whole").ShortDebugString(),
            "name: \"whole\" dependency: \"a\" dependency: \"d\" public_dependency: 1 weak_dependency: 0");
}

TEST(DescriptorRepair, FilesImportTheFetchedFilesThatDefineWhatTheyUse) {
  // Two fetched files define p.T. user.proto gets b.proto for it, c.proto for the method's type
  // p.U, and nothing for its own type Own, and its absent import is dropped.
  FileMap files = map_of({
      R"(name: "a.proto" package: "p" message_type { name: "T" })",
      R"(name: "b.proto" package: "p" message_type { name: "T" })",
      R"(name: "c.proto" package: "p" message_type { name: "U" })",
      R"(name: "user.proto" package: "p" dependency: "gone.proto"
         message_type { name: "Own" field { name: "t" number: 1 type: TYPE_MESSAGE type_name: "T" }
                                   field { name: "o" number: 2 type: TYPE_MESSAGE type_name: "Own" } }
         service { name: "S" method { name: "M" input_type: ".p.U" output_type: "p.U" } })",
      // Lost no import: it never declared any, as some servers send their files.
      R"(name: "bare.proto" package: "q" message_type { name: "V" field { name: "u" number: 1 type: TYPE_MESSAGE type_name: "p.U" } })",
      R"(name: "kept.proto" package: "p" dependency: "c.proto" message_type { name: "W" field { name: "u" number: 1 type: TYPE_MESSAGE type_name: "U" } })",
  });
  add_placeholders(files);
  EXPECT_EQ(deps(files.at("user.proto")), (std::vector<std::string>{"b.proto", "c.proto"}));
  // A file that declared no imports still gets the one it needs.
  EXPECT_EQ(deps(files.at("bare.proto")), (std::vector<std::string>{"c.proto"}));
  // An import that already covers a use is kept once and not added again.
  EXPECT_EQ(deps(files.at("kept.proto")), (std::vector<std::string>{"c.proto"}));
}

// Files as @grpc/reflection serves a schema loaded by @grpc/proto-loader: one file per package, no
// imports, cross-file names, only the well-known types used, map entries named after the field.
TEST(DescriptorRepair, BuildsTheFilesNodeReflectionServersSend) {
  FileMap files = map_of({
      R"(name: "demo_interop.proto" package: "demo.interop" syntax: "proto3"
         message_type { name: "Note"
           field { name: "tag" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: "common.Tag" } }
         service { name: "Echo" method { name: "Say" input_type: ".demo.interop.Note" output_type: ".demo.interop.Note" } })",
      R"(name: "demo_common.proto" package: "demo.common" syntax: "proto3"
         message_type { name: "Tag"
           field { name: "at" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: "google.protobuf.Timestamp" }
           field { name: "string_counts" number: 3 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: "String_counts" }
           field { name: "labels" number: 4 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".demo.common.Tag.Labels" }
           field { name: "rows" number: 5 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: "Row" }
           nested_type { name: "String_counts" options { map_entry: true }
             field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
             field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 } }
           nested_type { name: "Labels" options { map_entry: true }
             field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
             field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING } }
           nested_type { name: "Row" field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING } } })",
      R"(name: "google_protobuf.proto" package: "google.protobuf" syntax: "proto3"
         message_type { name: "Timestamp"
           field { name: "seconds" number: 1 label: LABEL_OPTIONAL type: TYPE_INT64 }
           field { name: "nanos" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 } }
         message_type { name: "Struct"
           field { name: "fields" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: "Fields" }
           nested_type { name: "Fields" options { map_entry: true }
             field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
             field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: "Value" } } }
         message_type { name: "Value" oneof_decl { name: "kind" }
           field { name: "string_value" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
           field { name: "struct_value" number: 5 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: "Struct" oneof_index: 0 } })",
  });
  // Every name here resolves to some fetched file, so nothing is missing even though no file
  // imports another.
  EXPECT_TRUE(type_references(files).empty());
  add_placeholders(files);
  // After repair, each file imports the files that define what it uses.
  EXPECT_EQ(deps(files.at("demo_interop.proto")), (std::vector<std::string>{"demo_common.proto"}));
  EXPECT_EQ(deps(files.at("demo_common.proto")), (std::vector<std::string>{"google_protobuf.proto"}));
  auto built = build_pool(dependency_order(files));
  EXPECT_TRUE(built.unreadable_services.empty());
  const pb::DescriptorPool& pool = built.schema->pool();
  const pb::Descriptor* tag = pool.FindMessageTypeByName("demo.common.Tag");
  ASSERT_NE(tag, nullptr);
  // A map-entry type named after its field, like String_counts, is renamed to the CamelCase form
  // plus Entry that protobuf requires of map entries, so the field builds as a map.
  EXPECT_TRUE(tag->FindFieldByName("string_counts")->is_map());
  EXPECT_EQ(tag->FindFieldByName("string_counts")->message_type()->name(), "StringCountsEntry");
  // A map entry referenced by its full name becomes a map in the same way.
  EXPECT_TRUE(tag->FindFieldByName("labels")->is_map());
  EXPECT_FALSE(tag->FindFieldByName("rows")->is_map());  // a plain nested message stays one
  EXPECT_TRUE(pool.FindMessageTypeByName("google.protobuf.Struct")->FindFieldByName("fields")->is_map());

  // A JSON round trip through the repaired pool keeps the timestamp an RFC 3339 string and both
  // map fields JSON objects.
  pb::DynamicMessageFactory factory(&pool);
  auto message = message_from_json(factory, *tag,
                                    R"({"at":"1970-01-01T00:00:07Z","stringCounts":{"a":1},"labels":{"k":"v"}})");
  ASSERT_TRUE(std::holds_alternative<MessagePtr>(message)) << std::get<std::string>(message);
  EXPECT_EQ(message_to_json(*std::get<MessagePtr>(message), false).text,
            "{\n  \"at\": \"1970-01-01T00:00:07Z\",\n  \"stringCounts\": {\n    \"a\": 1\n  },\n"
            "  \"labels\": {\n    \"k\": \"v\"\n  }\n}");
}

TEST(DescriptorRepair, TheLastReferenceDecidesEnumOrMessage) {
  // myColor is used first as an enum and then as a message, and .g.Kind the other way round.
  FileMap files = map_of({
      R"(name: "x.proto" package: "shop"
         message_type { name: "A" field { name: "e" number: 1 type: TYPE_ENUM type_name: "myColor" }
                                 field { name: "m" number: 2 type: TYPE_MESSAGE type_name: "myColor" }
                                 field { name: "k" number: 3 type: TYPE_MESSAGE type_name: ".g.Kind" }
                                 field { name: "k2" number: 4 type: TYPE_ENUM type_name: ".g.Kind" } })",
  });
  // The last use decides, so .g.Kind counts as an enum and .myColor as a message. The relative
  // name, found nowhere, lands at the root.
  EXPECT_EQ(type_references(files), (MissingMap{{".g.Kind", true}, {".myColor", false}}));
  // Used only as an enum, myColor gets an enum placeholder whose zero value is
  // MYCOLOR_UNSPECIFIED.
  FileMap enums = map_of({R"(name: "y.proto" message_type { name: "A"
      field { name: "e" number: 1 type: TYPE_ENUM type_name: "myColor" } })"});
  add_placeholders(enums);
  EXPECT_EQ(enums.at("ombrelan/missing/_.proto").enum_type(0).value(0).name(), "MYCOLOR_UNSPECIFIED");
}

TEST(DescriptorRepair, ResolvesNamesFromTheInnermostScope) {
  // Relative names are tried from the innermost scope outward. From .shop.Item the nested
  // .shop.Item.Tag wins; from .shop.Thing, which has no Tag, .shop.Tag does; an empty scope gives
  // the root. A name with a leading dot is absolute and yields nullopt when undefined.
  const NameSet defined{".shop.Item.Tag", ".shop.Tag", ".Tag", ".other.Tag"};
  EXPECT_EQ(resolve_name("Tag", ".shop.Item", defined), ".shop.Item.Tag");
  EXPECT_EQ(resolve_name("Tag", ".shop.Thing", defined), ".shop.Tag");
  EXPECT_EQ(resolve_name("Tag", "", defined), ".Tag");
  EXPECT_EQ(resolve_name(".other.Tag", ".shop", defined), ".other.Tag");
  EXPECT_EQ(resolve_name(".shop.None", ".shop", defined), std::nullopt);
}

TEST(DescriptorRepair, NothingMissingChangesNothing) {
  FileMap files = map_of({R"(name: "a.proto" package: "p" message_type { name: "T" })",
                          R"(name: "b.proto" package: "p" dependency: "a.proto" public_dependency: 0
                             message_type { name: "U" field { name: "t" number: 1 type: TYPE_MESSAGE type_name: "T" } })"});
  // When nothing is missing, add_placeholders leaves every file exactly as it was, its public
  // import included.
  const FileMap before = files;
  add_placeholders(files);
  ASSERT_EQ(files.size(), before.size());
  for (const auto& [name, f] : before) EXPECT_EQ(files.at(name).ShortDebugString(), f.ShortDebugString());
}

TEST(DescriptorRepair, OrdersCyclesOnceAndTheLibraryJudgesThem) {
  // a and b import each other, c imports a and a file found nowhere in the set, and d stands
  // alone.
  FileMap files = map_of({R"(name: "a.proto" dependency: "b.proto" service { name: "S" })",
                          R"(name: "b.proto" dependency: "a.proto")",
                          R"(name: "c.proto" package: "p" dependency: "a.proto" dependency: "nowhere.proto"
                             service { name: "T" })",
                          R"(name: "d.proto" package: "p" service { name: "Fine" })"});
  auto ordered = dependency_order(files);
  // Each file is placed exactly once, even inside the cycle: b before a, then c and d.
  EXPECT_EQ(names(ordered), (std::vector<std::string>{"b.proto", "a.proto", "c.proto", "d.proto"}));
  // The files that did not build are left out, and so is every file that imports one; the rest stays.
  auto built = build_pool(std::move(ordered));
  EXPECT_NE(built.schema->pool().FindServiceByName("p.Fine"), nullptr);
  // The services of a and c, S and p.T, are unreadable with the same reason, which names b.proto.
  // d's p.Fine still builds.
  ASSERT_EQ(built.unreadable_services.size(), 2u);
  const std::string& why = built.unreadable_services.at("S");
  EXPECT_EQ(why.rfind("Invalid descriptors from gRPC reflection: b.proto: ", 0), 0u) << why;
  EXPECT_EQ(built.unreadable_services.at("p.T"), why);
}

// Servers describe the well-known types in their own ways: @grpc/reflection bundles them in one file
// of the package and names the fields of Value after their JSON names. The program's own files stand
// in for them, whatever the server sends; what the program does not know of such a file stays.
TEST(DescriptorRepair, TheProtobufPackageComesFromTheProgramsOwnFiles) {
  FileMap files;
  // add_files decodes serialized files into the map and returns an empty text on success.
  ASSERT_EQ(add_files(files, {file(R"(name: "google_protobuf.proto" package: "google.protobuf" syntax: "proto3"
                                      message_type { name: "Value" oneof_decl { name: "kind" }
                                        field { name: "numberValue" number: 2 label: LABEL_OPTIONAL type: TYPE_DOUBLE oneof_index: 0 } }
                                      message_type { name: "Timestamp"
                                        field { name: "seconds" number: 1 label: LABEL_OPTIONAL type: TYPE_INT64 } }
                                      message_type { name: "Extra" })")
                                  .SerializeAsString(),
                              file(R"(name: "google/protobuf/empty.proto" package: "google.protobuf"
                                      message_type { name: "Empty" field { name: "odd" number: 1 type: TYPE_STRING } })")
                                  .SerializeAsString(),
                              file(R"(name: "demo.proto" package: "demo" syntax: "proto3"
                                      message_type { name: "Msg"
                                        field { name: "val" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Value" }
                                        field { name: "at" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Timestamp" }
                                        field { name: "extra" number: 3 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Extra" }
                                        field { name: "none" number: 4 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Empty" } })")
                                  .SerializeAsString()}),
            "");
  std::vector<std::string> keys;
  for (const auto& entry : files) keys.push_back(entry.first);
  // The bundled file loses Value and Timestamp, which the program's own struct.proto and
  // timestamp.proto replace, but keeps Extra, for which the program has no file. The server's
  // google/protobuf/empty.proto gives way to the program's Empty, which has no fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"demo.proto", "google/protobuf/empty.proto", "google/protobuf/struct.proto",
                                            "google/protobuf/timestamp.proto", "google_protobuf.proto"}));
  EXPECT_EQ(files.at("google_protobuf.proto").message_type_size(), 1);
  EXPECT_EQ(files.at("google/protobuf/empty.proto").message_type(0).field_size(), 0);

  add_placeholders(files);
  auto built = build_pool(dependency_order(files));
  ASSERT_TRUE(built.unreadable_services.empty());
  pb::DynamicMessageFactory factory(&built.schema->pool());
  // The field of type Value takes a list holding a number, an object and null, and the timestamp
  // keeps its fractional second.
  const std::string json = R"({"val":[1,{"a":"b"},null],"at":"1970-01-01T00:00:01.500Z","extra":{},"none":{}})";
  auto message = message_from_json(factory, *built.schema->pool().FindMessageTypeByName("demo.Msg"), json);
  ASSERT_TRUE(std::holds_alternative<MessagePtr>(message)) << std::get<std::string>(message);
  EXPECT_EQ(nlohmann::json::parse(message_to_json(*std::get<MessagePtr>(message), false).text),
            nlohmann::json::parse(json));
}

TEST(DescriptorRepair, DecodesReflectionAnswersIntoTheMap) {
  FileMap files;
  // A later file of the same name replaces the earlier one, and a file without a name is kept
  // under the empty name.
  EXPECT_EQ(add_files(files, {file(R"(name: "a" package: "one")").SerializeAsString(),
                              file(R"(package: "nameless")").SerializeAsString(),
                              file(R"(name: "a" package: "two")").SerializeAsString()}),
            "");
  EXPECT_EQ(files.at("a").package(), "two");
  EXPECT_EQ(files.at("").package(), "nameless");
  // Bytes that do not decode produce the error prefix, and the files decoded before them stay in
  // the map.
  const std::string error = add_files(files, {file(R"(name: "b")").SerializeAsString(), "\xff\xff\xff"});
  EXPECT_EQ(error.rfind("Invalid descriptor from gRPC reflection: ", 0), 0u);
  EXPECT_EQ(files.count("b"), 1u);
}

}  // namespace
}  // namespace ombrelan::grpc_exec
