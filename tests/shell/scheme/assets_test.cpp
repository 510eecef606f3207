/*
 * Checks the asset table that serves the bundled web UI: how a request path resolves to an entry,
 * that damaged compressed data gives no bytes, and that the built-in table matches the web build
 * folder file for file. FixtureTable brotli-compresses small bodies into one contiguous blob and
 * builds entries sorted by key that point into it, so the lookup rules run on known keys. Its
 * table() view borrows the fixture's storage and is usable only while the fixture lives. The last
 * test walks the real table, decompresses each entry, compares it with the file on disk and looks
 * up each script's hash in the table's hash list.
 */
#include "shell/scheme/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace fs = std::filesystem;
using ombrelan::shell::AssetEntry;
using ombrelan::shell::AssetTable;

namespace {

// Reads the whole file as raw bytes, so the comparison with decompressed assets is byte-exact; a
// missing file yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A small table of our own, so the lookup rules are checked on known keys.
class FixtureTable {
 public:
  explicit FixtureTable(std::vector<std::pair<std::string, std::string>> files) {
    for (auto& [key, body] : files) {
      keys_.push_back(key);
      bodies_.push_back(body);
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      // The buffer is sized from the encoder's worst-case bound plus slack; n starts as that size
      // and the encoder overwrites it with the bytes actually written, which becomes the entry's
      // stored length.
      std::string out(BrotliEncoderMaxCompressedSize(bodies_[i].size()) + 16, '\0');
      std::size_t n = out.size();
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bodies_[i].size(),
                            reinterpret_cast<const uint8_t*>(bodies_[i].data()), &n,
                            reinterpret_cast<uint8_t*>(out.data()));
      // Fields in order are key, content type, offset into the blob, compressed length and
      // uncompressed length; the offset is read before the append, so it points at this body's
      // first byte.
      entries_.push_back({keys_[i], "text/plain", blob_.size(), n, bodies_[i].size()});
      blob_.append(out.data(), n);
    }
    // Sorting comes after every offset is fixed, and each entry carries its own offset, so
    // reordering does not detach an entry from its bytes.
    std::sort(entries_.begin(), entries_.end(), [](auto& a, auto& b) { return a.key < b.key; });
  }
  AssetTable table() const {
    // The entry span and blob pointer refer to this fixture's members, so the returned table must
    // not outlive it; the empty braces give it no script hashes.
    return {entries_, {}, reinterpret_cast<const unsigned char*>(blob_.data())};
  }

 private:
  std::vector<std::string> keys_, bodies_;
  std::vector<AssetEntry> entries_;
  std::string blob_;
};

}  // namespace

TEST(AssetLookup, FollowsTheResolutionRules) {
  const FixtureTable fixture({{"/index.html", "index"},
                              {"/about.html", "about"},
                              {"/docs/index.html", "docs"},
                              {"/assets/app-1234abcd.js", "app"},
                              {"/a b.txt", "spaced"},
                              {"/docs", "docs file"}});
  const AssetTable table = fixture.table();
  // Each pair is a request path and the key the resolver must pick. Traced: "/about" has no exact
  // key, so ".html" is appended; "/docs" is an exact key and wins over "/docs/index.html"; "/a%2"
  // is not a complete escape, matches no key and falls back to the index page.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app-1234abcd.js", "/assets/app-1234abcd.js"},
      {"/assets/app-1234abcd.js/", "/assets/app-1234abcd.js"},  // trailing "/" removed
      {"/about", "/about.html"},                                  // + ".html"
      {"/docs", "/docs"},                                         // exact key first
      {"/docs/", "/docs"},
      {"/docs/index", "/docs/index.html"},
      {"/a%20b.txt", "/a b.txt"},                 // percent-decoded
      {"/a%2", "/index.html"},                    // a broken escape stays as it is
      {"/assets/unknown-00000000.js", "/index.html"},  // unknown file falls back to the page
      {"/INDEX.HTML", "/index.html"},             // case differs: found only through the fallback
      {"/share/abc123", "/index.html"},           // an in-app route
      {"about", "/about.html"},                   // no leading "/"
  };
  for (const auto& [path, key] : cases) {
    const AssetEntry* e = ombrelan::shell::resolve_asset_path(table, path);
    ASSERT_NE(e, nullptr) << path;
    EXPECT_EQ(e->key, key) << "path " << path;
  }
  // Exact lookup is case-sensitive and has no fallback, unlike the resolver, which returned the
  // index page for the same path.
  EXPECT_EQ(ombrelan::shell::find_asset_exact(table, "/INDEX.HTML"), nullptr);
  // load_asset resolves like resolve_asset_path: "/docs/" loses its trailing slash, matches the
  // exact key "/docs" and yields that entry's decompressed body.
  EXPECT_EQ(ombrelan::shell::load_asset(table, "/docs/")->bytes, "docs file");
}

TEST(AssetLookup, NoIndexPageMeansNothingResolves) {
  const FixtureTable fixture(std::vector<std::pair<std::string, std::string>>{{"/x.js", "x"}});
  // Without "/index.html" there is no fallback target, so an unknown path resolves to null and
  // even "/" loads nothing.
  EXPECT_EQ(ombrelan::shell::resolve_asset_path(fixture.table(), "/missing"), nullptr);
  EXPECT_FALSE(ombrelan::shell::load_asset(fixture.table(), "/").has_value());
}

TEST(AssetLookup, DamagedDataIsReportedNotReturned) {
  const std::string junk = "not brotli at all";
  // The entry claims 40 uncompressed bytes at offset 0 over plain text, so decompression must fail
  // and return an empty optional instead of bytes.
  const AssetEntry entry{"/index.html", "text/html", 0, junk.size(), 40};
  const AssetTable table{std::span(&entry, 1), {}, reinterpret_cast<const unsigned char*>(junk.data())};
  EXPECT_FALSE(ombrelan::shell::decompress_asset(table, entry).has_value());
}

TEST(UiAssets, EveryEntryIsItsSourceFileAndScriptsHaveTheirHashes) {
  const AssetTable& table = ombrelan::shell::ui_assets();
  const fs::path dist = OMBRELAN_WEB_DIST;
  std::set<std::string> keys;
  // Keys are built as a leading slash plus the path relative to the build folder with forward
  // slashes, the same form the table uses, so counts and membership compare directly.
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) keys.insert("/" + fs::relative(entry.path(), dist).generic_string());
  }
  ASSERT_EQ(table.entries.size(), keys.size());
  std::set<std::string_view> hashes(table.script_hashes.begin(), table.script_hashes.end());
  std::size_t scripts = 0;
  for (const AssetEntry& e : table.entries) {
    ASSERT_TRUE(keys.contains(std::string(e.key))) << e.key;
    const auto bytes = ombrelan::shell::decompress_asset(table, e);
    ASSERT_TRUE(bytes.has_value()) << e.key;
    // substr(1) drops the leading slash so the key joins onto the build folder as a relative path.
    EXPECT_EQ(*bytes, read_file(dist / std::string(e.key.substr(1)))) << e.key;
    if (e.key.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(e.content_type, "text/javascript");
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest);
      // SHA-256 yields 32 bytes, which base64 encodes to 44 characters plus the terminating zero
      // EVP_EncodeBlock writes, well within 64.
      unsigned char b64[64];
      EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
      // The quotes and the sha256- prefix give the hash the form a Content-Security-Policy script
      // source uses.
      const std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
      EXPECT_TRUE(hashes.contains(expected)) << e.key;
    }
    if (e.key.ends_with(".css")) {
      EXPECT_EQ(e.content_type, "text/css");
    }
  }
  // Each script must have exactly one hash with none extra; the non-zero check keeps the test from
  // passing on a build with no scripts.
  EXPECT_EQ(table.script_hashes.size(), scripts);
  EXPECT_GT(scripts, 0u);
  const auto index = ombrelan::shell::load_asset(table, "/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->key, "/index.html");
  EXPECT_EQ(index->content_type, "text/html");
  // The page must contain the empty root element the UI mounts into.
  EXPECT_NE(index->bytes.find("<div id=\"root\"></div>"), std::string::npos);
}
