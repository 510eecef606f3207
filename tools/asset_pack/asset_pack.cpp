// Packs the built web UI into the program: every file is compressed on its own with Brotli and the
// results are concatenated into one blob that an assembler file includes; a generated C++ source holds
// the sorted table of keys, content types, offsets and sizes, and the script hashes.
//
// usage: asset_pack <web build folder> <output folder>
// writes: ui_assets.bin, ui_assets_blob.S, ui_assets_table.cpp

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct PackedFile {
  std::string key;
  std::string content_type;
  std::size_t offset = 0;
  std::size_t compressed_size = 0;
  std::size_t size = 0;
  std::string script_hash;  // empty unless the file is a script
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file_if_changed(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  if (fs::exists(path, ec) && read_file(path) == bytes) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string content_type_for(const fs::path& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},        {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},   {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},           {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
      {".webp", "image/webp"},       {".woff", "font/woff"},          {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".wasm", "application/wasm"},   {".txt", "text/plain"},
      {".map", "application/json"},  {".xml", "application/xml"},
  };
  const std::string ext = path.extension().string();
  for (const auto& [suffix, type] : types) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

std::string brotli_compress(const std::string& input) {
  std::string out(BrotliEncoderMaxCompressedSize(input.size()), '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const uint8_t*>(input.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string sha256_source_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

// A C++ string literal; octal escapes cannot run into the following character the way \x does.
std::string cpp_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string asm_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: asset_pack <web build folder> <output folder>\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path out_dir = argv[2];
  try {
    if (!fs::is_regular_file(dist / "index.html")) {
      std::cerr << "asset_pack: the web UI has not been built (" << (dist / "index.html").string()
                << " is missing); run `make web` first.\n";
      return 1;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::vector<PackedFile> packed;
    std::string blob;
    for (const auto& path : files) {
      PackedFile file;
      file.key = "/" + fs::relative(path, dist).generic_string();
      file.content_type = content_type_for(path);
      const std::string bytes = read_file(path);
      const std::string compressed = brotli_compress(bytes);
      file.offset = blob.size();
      file.compressed_size = compressed.size();
      file.size = bytes.size();
      if (file.content_type == "text/javascript") file.script_hash = sha256_source_hash(bytes);
      blob += compressed;
      packed.push_back(std::move(file));
    }
    std::sort(packed.begin(), packed.end(), [](const auto& a, const auto& b) { return a.key < b.key; });

    fs::create_directories(out_dir);
    const fs::path blob_path = fs::absolute(out_dir / "ui_assets.bin");
    write_file_if_changed(blob_path, blob);

    std::ostringstream s;
    s << "    .section .rodata.ombrelan_ui_assets,\"a\",@progbits\n"
      << "    .global ombrelan_ui_assets_blob\n"
      << "    .type ombrelan_ui_assets_blob, @object\n"
      << "    .balign 16\n"
      << "ombrelan_ui_assets_blob:\n"
      << "    .incbin " << asm_string(blob_path.string()) << "\n"
      << "    .byte 0\n"
      << "    .size ombrelan_ui_assets_blob, . - ombrelan_ui_assets_blob\n"
      << "    .section .note.GNU-stack,\"\",@progbits\n";
    write_file_if_changed(out_dir / "ui_assets_blob.S", s.str());

    std::ostringstream t;
    t << "// Generated by tools/asset_pack from the web UI build; do not edit.\n"
      << "#include \"shell/scheme/assets.h\"\n\n"
      << "extern \"C\" const unsigned char ombrelan_ui_assets_blob[];\n\n"
      << "namespace ombrelan::shell {\nnamespace {\n\n"
      << "constexpr AssetEntry kEntries[] = {\n";
    for (const auto& f : packed) {
      t << "    {" << cpp_literal(f.key) << ", " << cpp_literal(f.content_type) << ", " << f.offset << "u, "
        << f.compressed_size << "u, " << f.size << "u},\n";
    }
    t << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
    std::size_t scripts = 0;
    for (const auto& f : packed) {
      if (f.script_hash.empty()) continue;
      t << "    " << cpp_literal(f.script_hash) << ",  // " << f.key << "\n";
      ++scripts;
    }
    if (scripts == 0) t << "    \"\",\n";
    t << "};\n\n}  // namespace\n\n"
      << "const AssetTable& ui_assets() {\n"
      << "  static const AssetTable table{kEntries, std::span(kScriptHashes, " << scripts << "u), "
      << "ombrelan_ui_assets_blob};\n"
      << "  return table;\n}\n\n}  // namespace ombrelan::shell\n";
    write_file_if_changed(out_dir / "ui_assets_table.cpp", t.str());
    std::cout << "asset_pack: " << packed.size() << " files, " << blob.size() << " bytes compressed\n";
  } catch (const std::exception& e) {
    std::cerr << "asset_pack: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
