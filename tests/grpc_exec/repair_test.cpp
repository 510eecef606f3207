// Repair of fetched descriptor sets: dropped imports, defining imports, placeholders, order.

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include "grpc_exec/reflection.h"
#include "grpc_exec/repair.h"

namespace ombrelan::grpc_exec {
namespace {

namespace pb = google::protobuf;

pb::FileDescriptorProto file(const std::string& text) {
  pb::FileDescriptorProto out;
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, &out)) << text;
  return out;
}

FileMap map_of(std::initializer_list<std::string> texts) {
  FileMap files;
  for (const auto& text : texts) {
    auto f = file(text);
    files[f.name()] = f;
  }
  return files;
}

std::vector<std::string> names(const std::vector<pb::FileDescriptorProto>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name());
  return out;
}

std::vector<std::string> deps(const pb::FileDescriptorProto& f) { return {f.dependency().begin(), f.dependency().end()}; }

TEST(DescriptorRepair, RepairsTheWorkedExampleIntoABuildableSet) {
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
  const MissingMap missing = type_references(files);
  EXPECT_EQ(missing, (MissingMap{{".Color", true}, {".google.type.Date", false}, {".vendor.Money", false}}));

  add_placeholders(files);
  const auto& item = files.at("shop/item.proto");
  auto item_deps = deps(item);
  ASSERT_EQ(item_deps.size(), 4u);
  EXPECT_EQ(item_deps[0], "shop/common.proto");
  std::sort(item_deps.begin() + 1, item_deps.end());
  EXPECT_EQ(item_deps, (std::vector<std::string>{"shop/common.proto", "ombrelan/missing/_.proto",
                                                 "ombrelan/missing/google.type.proto", "ombrelan/missing/vendor.proto"}));
  EXPECT_EQ(item.public_dependency_size(), 0);
  EXPECT_EQ(files.at("ombrelan/missing/_.proto").ShortDebugString(),
            "name: \"ombrelan/missing/_.proto\" enum_type { name: \"Color\" value { name: \"COLOR_UNSPECIFIED\" "
            "number: 0 } } syntax: \"proto3\"");
  EXPECT_EQ(files.at("ombrelan/missing/vendor.proto").ShortDebugString(),
            "name: \"ombrelan/missing/vendor.proto\" package: \"vendor\" message_type { name: \"Money\" } "
            "syntax: \"proto3\"");

  auto ordered = dependency_order(files);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(names(ordered), (std::vector<std::string>{"ombrelan/missing/_.proto", "ombrelan/missing/google.type.proto",
                                                      "ombrelan/missing/vendor.proto", "shop/common.proto",
                                                      "shop/item.proto"}));
  auto pool = build_pool(std::move(ordered));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Schema>>(pool)) << std::get<std::string>(pool);
  EXPECT_NE(std::get<std::unique_ptr<Schema>>(pool)->pool().FindServiceByName("shop.Shop"), nullptr);
}

TEST(DescriptorRepair, RenumbersPublicAndWeakImports) {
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
  EXPECT_EQ(files.at("whole").ShortDebugString(),
            "name: \"whole\" dependency: \"a\" dependency: \"d\" public_dependency: 1 weak_dependency: 0");
}

TEST(DescriptorRepair, FilesThatLostImportsImportTheDefiningFiles) {
  FileMap files = map_of({
      R"(name: "a.proto" package: "p" message_type { name: "T" })",
      R"(name: "b.proto" package: "p" message_type { name: "T" })",
      R"(name: "c.proto" package: "p" message_type { name: "U" })",
      R"(name: "user.proto" package: "p" dependency: "gone.proto"
         message_type { name: "Own" field { name: "t" number: 1 type: TYPE_MESSAGE type_name: "T" }
                                   field { name: "o" number: 2 type: TYPE_MESSAGE type_name: "Own" } }
         service { name: "S" method { name: "M" input_type: ".p.U" output_type: "p.U" } })",
  });
  add_placeholders(files);
  EXPECT_EQ(deps(files.at("user.proto")), (std::vector<std::string>{"b.proto", "c.proto"}));
}

TEST(DescriptorRepair, TheLastReferenceDecidesEnumOrMessage) {
  FileMap files = map_of({
      R"(name: "x.proto" package: "shop"
         message_type { name: "A" field { name: "e" number: 1 type: TYPE_ENUM type_name: "myColor" }
                                 field { name: "m" number: 2 type: TYPE_MESSAGE type_name: "myColor" }
                                 field { name: "k" number: 3 type: TYPE_MESSAGE type_name: ".g.Kind" }
                                 field { name: "k2" number: 4 type: TYPE_ENUM type_name: ".g.Kind" } })",
  });
  EXPECT_EQ(type_references(files), (MissingMap{{".g.Kind", true}, {".myColor", false}}));
  FileMap enums = map_of({R"(name: "y.proto" message_type { name: "A"
      field { name: "e" number: 1 type: TYPE_ENUM type_name: "myColor" } })"});
  add_placeholders(enums);
  EXPECT_EQ(enums.at("ombrelan/missing/_.proto").enum_type(0).value(0).name(), "MYCOLOR_UNSPECIFIED");
}

TEST(DescriptorRepair, ResolvesNamesFromTheInnermostScope) {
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
  const FileMap before = files;
  add_placeholders(files);
  ASSERT_EQ(files.size(), before.size());
  for (const auto& [name, f] : before) EXPECT_EQ(files.at(name).ShortDebugString(), f.ShortDebugString());
}

TEST(DescriptorRepair, OrdersCyclesOnceAndTheLibraryJudgesThem) {
  FileMap files = map_of({R"(name: "a.proto" dependency: "b.proto")", R"(name: "b.proto" dependency: "a.proto")",
                          R"(name: "c.proto" dependency: "a.proto" dependency: "nowhere.proto")"});
  auto ordered = dependency_order(files);
  EXPECT_EQ(names(ordered), (std::vector<std::string>{"b.proto", "a.proto", "c.proto"}));
  auto pool = build_pool(std::move(ordered));
  ASSERT_TRUE(std::holds_alternative<std::string>(pool));
  EXPECT_EQ(std::get<std::string>(pool).rfind("Invalid descriptors from gRPC reflection: ", 0), 0u);
}

TEST(DescriptorRepair, DecodesReflectionAnswersIntoTheMap) {
  FileMap files;
  EXPECT_EQ(add_files(files, {file(R"(name: "a" package: "one")").SerializeAsString(),
                              file(R"(package: "nameless")").SerializeAsString(),
                              file(R"(name: "a" package: "two")").SerializeAsString()}),
            "");
  EXPECT_EQ(files.at("a").package(), "two");
  EXPECT_EQ(files.at("").package(), "nameless");
  const std::string error = add_files(files, {file(R"(name: "b")").SerializeAsString(), "\xff\xff\xff"});
  EXPECT_EQ(error.rfind("Invalid descriptor from gRPC reflection: ", 0), 0u);
  EXPECT_EQ(files.count("b"), 1u);
}

}  // namespace
}  // namespace ombrelan::grpc_exec
