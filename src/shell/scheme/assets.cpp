/*
 * Looks up and unpacks files of a built-in asset table. Lookup is a binary search over entries
 * sorted by key. resolve_asset_path maps a request path to a key, with fallbacks that end at the
 * index page. decompress_asset inflates the entry's slice of the blob into a buffer of the
 * recorded size, and load_asset chains the two.
 */
#include "shell/scheme/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "common/percent.h"

namespace ombrelan::shell {
namespace {

constexpr std::string_view kIndexKey = "/index.html";

}  // namespace

const AssetEntry* find_asset_exact(const AssetTable& table, std::string_view key) {
  // Compares with std::string_view's byte-wise ordering, the order the table's entries are sorted
  // in.
  const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                                   [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  return it != table.entries.end() && it->key == key ? &*it : nullptr;
}

const AssetEntry* resolve_asset_path(const AssetTable& table, std::string_view request_path) {
  // Only one trailing slash is removed: "/docs/" tries "/docs", "/docs.html" and
  // "/docs/index.html" before the index page.
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string key = common::percent_decode(request_path);
  if (key.empty()) return find_asset_exact(table, kIndexKey);
  if (key.front() != '/') key.insert(key.begin(), '/');
  if (const auto* e = find_asset_exact(table, key)) return e;
  if (const auto* e = find_asset_exact(table, key + ".html")) return e;
  if (const auto* e = find_asset_exact(table, key + "/index.html")) return e;
  return find_asset_exact(table, kIndexKey);
}

std::optional<std::string> decompress_asset(const AssetTable& table, const AssetEntry& entry) {
  // The buffer has exactly the recorded size, so data that would decode larger fails in the
  // decoder, and data that decodes shorter fails the size comparison.
  std::string out(entry.size, '\0');
  std::size_t decoded_size = out.size();
  const auto result =
      BrotliDecoderDecompress(entry.compressed_size, table.blob + entry.offset, &decoded_size,
                              reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != entry.size) return std::nullopt;
  return out;
}

std::optional<Asset> load_asset(const AssetTable& table, std::string_view request_path) {
  const AssetEntry* entry = resolve_asset_path(table, request_path);
  if (!entry) return std::nullopt;
  auto bytes = decompress_asset(table, *entry);
  if (!bytes) return std::nullopt;
  return Asset{entry->key, entry->content_type, std::move(*bytes)};
}

}  // namespace ombrelan::shell
