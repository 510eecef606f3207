#pragma once
// The web UI carried inside the executable: a read-only table of Brotli-compressed files keyed by
// their path in the web build ("/index.html", "/assets/…"), generated at build time by tools/asset_pack.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrelan::shell {

struct AssetEntry {
  std::string_view key;           // path with a leading "/"
  std::string_view content_type;  // "text/javascript", "text/css", …
  std::size_t offset;             // into the table's blob
  std::size_t compressed_size;
  std::size_t size;  // uncompressed
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by key, byte order
  // "'sha256-<Base64>'" of every script, for a content security policy (the window sets none).
  std::span<const std::string_view> script_hashes;
  const unsigned char* blob;
};

struct Asset {
  std::string_view key;
  std::string_view content_type;
  std::string bytes;  // decompressed
};

// The table of the web UI built into this program.
const AssetTable& ui_assets();

// The entry with exactly this key, or null.
const AssetEntry* find_asset_exact(const AssetTable& table, std::string_view key);

// The entry a request path resolves to: a trailing "/" is dropped and percent-escapes decoded; an empty
// path means the index page; then the key itself, the key + ".html", the key + "/index.html" and finally
// the index page are tried in that order. Null only when the table has no index page.
const AssetEntry* resolve_asset_path(const AssetTable& table, std::string_view request_path);

// The entry's bytes, decompressed; nullopt when the stored data is damaged.
std::optional<std::string> decompress_asset(const AssetTable& table, const AssetEntry& entry);

// resolve_asset_path followed by decompress_asset.
std::optional<Asset> load_asset(const AssetTable& table, std::string_view request_path);

}  // namespace ombrelan::shell
