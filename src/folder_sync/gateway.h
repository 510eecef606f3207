#pragma once
// Guarded access to one linked folder: list its collection files, read, write and remove one file.
//
// Every call names the root again and a "/"-separated path relative to it; nothing is remembered between
// calls. A relative path is made of plain names only (no "", ".", "..", backslash or NUL), no existing
// component below the root may be a link, and every folder below the root is opened without following
// links, so a link swapped in while a call runs is refused as well. Failures throw lib::CommandError with
// the text the page is shown.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrelan::folder_sync {

inline constexpr std::size_t max_listing_depth = 32;
inline constexpr std::uint64_t max_listed_file_size = 1'048'576;
inline constexpr std::size_t max_listed_files = 20'000;
// A single read is bounded too, so a stray huge file cannot exhaust the memory of the process.
inline constexpr std::uint64_t max_read_size = 256ull * 1024 * 1024;

inline constexpr std::string_view temporary_suffix = ".ombrelan-tmp";

struct FolderFile {
  std::string path;     // relative to the listed folder, "/"-separated
  std::string content;  // the whole file, valid UTF-8
};

// Why a listing left out something that may hold collection files.
enum class SkipReason {
  too_large,   // a ".yaml" file over max_listed_file_size bytes
  too_deep,    // a folder more than max_listing_depth levels below the listed folder (not walked)
  unreadable,  // a ".yaml" entry that could not be read, is not a regular file, or is not valid UTF-8
  denied,      // a ".yaml" file its permissions do not let this process read
  link,        // a link named like a ".yaml" file, or leading to a folder (links are never followed)
  folder,      // a folder named like a ".yaml" file: it stands where a file may be expected (still walked)
};

struct SkippedEntry {
  std::string path;  // relative to the listed folder, "/"-separated: the file, or the folder not walked
  SkipReason reason;
};

struct FolderListing {
  std::vector<FolderFile> files;
  // What the page must not take as deleted: it is there, but the listing could not give its content.
  std::vector<SkippedEntry> skipped;
};

// The ".yaml" files below `dir` (relative to `root`), depth-first in byte order of the names, and what
// was left out for its size, its depth, its bytes or for being a link (dot folders, "node_modules" and
// links to anything else are left out without a word: they are never part of a collection). A folder
// named like a ".yaml" file is walked like any other, and named among the skipped entries as well.
FolderListing list_files(std::string_view root, std::string_view dir);
// "too-large", "too-deep", "unreadable", "denied", "link" or "folder".
std::string_view skip_reason_name(SkipReason reason);
// The file's text, or nothing when it does not exist.
std::optional<std::string> read_file(std::string_view root, std::string_view path);
// Replaces the file through a temporary file beside it, creating the folders above it. Writers that share
// a temporary file, in this process or in others, take turns through an exclusive lock on it.
void write_file(std::string_view root, std::string_view path, std::string_view content);
// Removes the file (a missing one is fine) and then the folders above it that became empty.
void remove_file(std::string_view root, std::string_view path);

// The name of the temporary file `write_file` uses for `name` ("a.yaml" -> "a.yaml.ombrelan-tmp",
// "device" -> "device..ombrelan-tmp").
std::string temporary_name(std::string_view name);

}  // namespace ombrelan::folder_sync
