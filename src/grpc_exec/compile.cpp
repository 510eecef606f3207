/*
 * Compiles pasted .proto text into a descriptor pool and returns either a Schema that owns the
 * pool or an error message. The pool reads through a merged database. It first asks a parser
 * database whose source tree serves only the pasted file name, then a database that copies
 * well-known files from the library's generated pool. Parse errors go to a collector that joins
 * them with "; " and drops not-found messages for well-known names, because the pasted tree is
 * asked first for every name. compile_definition builds the schema and then asks the pool for the
 * pasted file, which triggers parsing and import loading.
 */
#include "grpc_exec/compile.h"

#include "grpc_exec/text.h"

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/compiler/plugin.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <array>

namespace ombrelan::grpc_exec {
namespace {

namespace pb = google::protobuf;

// Makes sure the generated descriptors of every well-known file are linked in and registered.
void touch_builtin_files() {
  // A function-local static, so the descriptor call runs only once, on first use, even when
  // several threads get here.
  static const bool touched = [] {
    (void)pb::compiler::CodeGeneratorRequest::descriptor();
    return true;
  }();
  (void)touched;
}

// Answers only the pasted file; every other name is "not found".
class SingleFile : public pb::compiler::SourceTree {
 public:
  explicit SingleFile(std::string text) : text_(std::move(text)) {}
  pb::io::ZeroCopyInputStream* Open(const std::string& filename) override {
    if (filename != pasted_file_name) return nullptr;
    // The caller takes ownership of the returned stream, as SourceTree requires; the stream reads
    // text_ in place, so this object must outlive it.
    return new pb::io::ArrayInputStream(text_.data(), static_cast<int>(text_.size()));
  }
  std::string GetLastErrorMessage() override { return "File not found."; }

 private:
  std::string text_;
};

// The well-known files, served from the descriptors built into the protobuf library.
class BuiltinFiles : public pb::DescriptorDatabase {
 public:
  bool FindFileByName(const std::string& filename, pb::FileDescriptorProto* output) override {
    return builtin_file(filename, output);
  }
  bool FindFileContainingSymbol(const std::string&, pb::FileDescriptorProto*) override { return false; }
  bool FindFileContainingExtension(const std::string&, int, pb::FileDescriptorProto*) override { return false; }
};

// Collects the front end's messages ("file:line:column: text") in order.
class Errors : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& filename, int line, int column, const std::string& message) override {
    // The pasted file is asked for every name first; the well-known files are found further on.
    if (line < 0 && is_builtin_file(filename)) return;
    // Appended piece by piece: GCC 12 at -O3 mistakes `":" + std::to_string(...)` for an overlapping copy.
    std::string text = filename;
    if (line >= 0) text.append(":").append(std::to_string(line + 1)).append(":").append(std::to_string(column + 1));
    add(text.append(": ").append(message));
  }
  void add(std::string text) {
    // Later messages are appended after "; ", so all of them stay in the one text in the order
    // they arrived.
    if (!text_.empty()) text_ += "; ";
    text_ += text;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class CompiledSchema : public Schema {
 public:
  explicit CompiledSchema(std::string text)
      : source_(std::move(text)), parsed_(&source_), chain_(&parsed_, &builtins_), pool_(&chain_, parsed_.GetValidationErrorCollector()) {
    parsed_.RecordErrorsTo(&errors_);
    pool_.EnforceWeakDependencies(true);
  }
  const pb::DescriptorPool& pool() const override { return pool_; }
  // Parsing happens here, lazily: the pool asks the chain for the pasted file and then for each of
  // its imports.
  const pb::FileDescriptor* build() { return pool_.FindFileByName(std::string(pasted_file_name)); }
  const std::string& error_text() const { return errors_.text(); }

 private:
  SingleFile source_;
  pb::compiler::SourceTreeDescriptorDatabase parsed_;
  BuiltinFiles builtins_;
  pb::MergedDescriptorDatabase chain_;
  Errors errors_;
  pb::DescriptorPool pool_;
};

}  // namespace

bool is_builtin_file(std::string_view name) {
  for (const auto builtin : builtin_file_names) {
    if (builtin == name) return true;
  }
  return false;
}

bool builtin_file(std::string_view name, pb::FileDescriptorProto* out) {
  if (!is_builtin_file(name)) return false;
  touch_builtin_files();
  const auto* file = pb::DescriptorPool::generated_pool()->FindFileByName(std::string(name));
  // A listed name that the generated pool does not hold is reported as not found, and out is left
  // untouched.
  if (file == nullptr) return false;
  out->Clear();
  file->CopyTo(out);
  return true;
}

std::variant<std::unique_ptr<Schema>, std::string> compile_definition(std::string_view text) {
  if (is_blank(text)) {
    return std::string("The gRPC service definition is empty: paste a .proto file or turn on server reflection");
  }
  auto schema = std::make_unique<CompiledSchema>(std::string(text));
  if (schema->build() == nullptr) {
    std::string reason = schema->error_text();
    // A failed build that recorded no message still gets a reason that names the file.
    if (reason.empty()) reason = std::string(pasted_file_name) + ": could not be built";
    return "Could not compile the gRPC service definition: " + reason;
  }
  return std::unique_ptr<Schema>(std::move(schema));
}

}  // namespace ombrelan::grpc_exec
