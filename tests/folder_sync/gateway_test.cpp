/*
 * Drives the folder gateway functions directly on real temporary folders: listing, reading,
 * writing, removing and naming the temporary file. Failures are compared by the exact text of the
 * thrown lib::CommandError, caught by `failure`. Links, FIFOs, oversized, non-UTF-8 and unreadable
 * files are built on disk to check what a listing returns and what it names as skipped.
 * Concurrency is checked with threads in one process and with forked processes writing the same
 * file at once.
 */
#include "folder_sync/gateway.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "folder_sync/temp_folder.h"
#include "lib/call.h"

namespace ombrelan::folder_sync {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// The text of the failure `run` throws, or "" when it succeeds.
std::string failure(const std::function<void()>& run) {
  // Only CommandError is caught; any other exception escapes and fails the test.
  try {
    run();
  } catch (const lib::CommandError& error) {
    return error.what();
  }
  return "";
}

// Keeps only the listed files' paths; the skipped entries are dropped.
std::vector<std::string> listed_paths(const std::string& root, const std::string& dir) {
  std::vector<std::string> paths;
  for (const FolderFile& file : list_files(root, dir).files) paths.push_back(file.path);
  return paths;
}

// Turns each reason into its name text so expectations read as plain strings such as "too-large".
std::vector<std::pair<std::string, std::string>> skipped_entries(const FolderListing& listing) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const SkippedEntry& entry : listing.skipped) {
    entries.emplace_back(entry.path, std::string(skip_reason_name(entry.reason)));
  }
  return entries;
}

TEST(FolderList, TakesYamlFilesDepthFirstInByteOrderAndSkipsTheRest) {
  TempFolder root;
  // Expected order is plain byte order within each folder, each folder's files coming at its
  // name's place: '.' sorts before 'Z', and 'Z' before 'a', so ".hidden.yaml" leads and "Z.yaml"
  // comes before "a/...".
  root.put("b.yaml", "b: 1\n");
  root.put("a/inner.yaml", "inner: 1\n");
  root.put("a/deeper/x.request.yaml");
  root.put("Z.yaml");
  root.put("c.yaml");
  root.put(".yaml");
  root.put(".hidden.yaml");
  // Wrong-case or .yml extensions, temporary-file names, other file types and files under dot,
  // .git or node_modules folders are left out entirely: they appear neither in files nor in
  // skipped. bad.yaml is created here only to be overwritten just below.
  for (const char* skipped : {"x.YAML", "y.yml", "t.yaml.ombrelan-tmp", "notes.md", ".ombrelan/sync.yaml",
                              ".git/c.yaml", "node_modules/p.yaml", "a/.cache/q.yaml", "bad.yaml"}) {
    root.put(skipped);
  }
  root.put("bad.yaml", std::string("x: \xff\xfe\n"));
  // A file of exactly max_listed_file_size bytes is still listed; one byte more puts it in skipped
  // as "too-large".
  root.put("exact.yaml", std::string(max_listed_file_size, 'a'));
  root.put("over.yaml", std::string(max_listed_file_size + 1, 'a'));
  // A link to a file, a link to a folder, and a dangling link: all three are named with reason
  // "link", the folder link even though its name has no .yaml.
  fs::create_symlink(root.path() / "b.yaml", root.path() / "link.yaml");
  fs::create_directory_symlink(root.path() / "a", root.path() / "linked");
  fs::create_symlink(root.path() / "nowhere.yaml", root.path() / "gone.yaml");
  fs::create_symlink(root.path() / "notes.md", root.path() / "notes-link");
  fs::create_directory_symlink(root.path() / "a", root.path() / ".dotlink");
  // A FIFO named like a YAML file is named "unreadable", like the file whose bytes are not UTF-8.
  ASSERT_EQ(::mkfifo((root.path() / "pipe.yaml").c_str(), 0600), 0);
  // A folder whose name ends in .yaml is named "folder" yet still walked, so inside.yaml is
  // listed.
  root.put("a/_folder.yaml/inside.yaml", "in: 1\n");
  fs::create_directory(root.path() / "empty.yaml");

  const FolderListing listing = list_files(root.text(), "");
  const std::vector<FolderFile>& files = listing.files;
  std::vector<std::string> paths;
  for (const FolderFile& file : files) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{".hidden.yaml", ".yaml", "Z.yaml", "a/_folder.yaml/inside.yaml",
                                             "a/deeper/x.request.yaml", "a/inner.yaml", "b.yaml", "c.yaml",
                                             "exact.yaml"}));
  // Index 5 is a/inner.yaml in the expected order above; index 8 is exact.yaml.
  EXPECT_EQ(files[5].content, "inner: 1\n");
  EXPECT_EQ(files[8].content.size(), max_listed_file_size);
  // What may be a collection file but could not be given is named, so the page never takes it as deleted:
  // links named like one (dangling or not) or leading to a folder, but not a link to another file or one
  // into a folder the walk would not enter; folders named like one, which are walked all the same.
  EXPECT_EQ(skipped_entries(listing), (std::vector<std::pair<std::string, std::string>>{
                                          {"a/_folder.yaml", "folder"},
                                          {"bad.yaml", "unreadable"},
                                          {"empty.yaml", "folder"},
                                          {"gone.yaml", "link"},
                                          {"link.yaml", "link"},
                                          {"linked", "link"},
                                          {"over.yaml", "too-large"},
                                          {"pipe.yaml", "unreadable"}}));

  // Paths are relative to the listed folder, not to the root.
  EXPECT_EQ(listed_paths(root.text(), "a"),
            (std::vector<std::string>{"_folder.yaml/inside.yaml", "deeper/x.request.yaml", "inner.yaml"}));
  // A missing folder, or even a missing root, gives an empty listing rather than a failure.
  EXPECT_EQ(listed_paths(root.text(), "missing/folder"), std::vector<std::string>{});
  EXPECT_EQ(listed_paths(root.text() + "/never-made", ""), std::vector<std::string>{});
}

// Runs `body` on a thread of its own without the capabilities that let the superuser read any file, so
// permissions bind there as they bind an ordinary user (capabilities belong to each thread).
void without_read_override(const std::function<void()>& body) {
  // Capability header version 3 takes two 32-bit data words; a capability's word is its number /
  // 32 and its bit is its number % 32. Only the effective set is cleared. If capget fails, body
  // runs with the thread's capabilities unchanged, and the capset result is not checked.
  std::thread thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) == 0) {
      for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[capability / 32].effective &= ~(1u << (capability % 32));
      }
      ::syscall(SYS_capset, &header, data);
    }
    body();
  });
  // Joined before returning, so the caller's captured references stay valid while body runs.
  thread.join();
}

// Mode 0 takes away read permission from the owner; without_read_override makes that bind even
// when the tests run as the superuser.
TEST(FolderList, NamesFilesItsPermissionsDoNotLetItRead) {
  TempFolder root;
  root.put("ombrelan.yaml", "name: Shop\n");
  root.put("a/list.request.yaml", "name: List\n");
  root.put("a/notes.md");
  ::chmod((root.path() / "ombrelan.yaml").c_str(), 0);
  ::chmod((root.path() / "a/notes.md").c_str(), 0);
  FolderListing listing;
  without_read_override([&] { listing = list_files(root.text(), ""); });
  ASSERT_EQ(listing.files.size(), 1u);
  EXPECT_EQ(listing.files[0].path, "a/list.request.yaml");
  // Only what may be a collection file is named; the file is still there, only its content is not given.
  EXPECT_EQ(skipped_entries(listing),
            (std::vector<std::pair<std::string, std::string>>{{"ombrelan.yaml", "denied"}}));
}

// File levelN sits N folders of "d" below "top", for N from 1 to 33.
TEST(FolderList, VisitsThirtyTwoLevelsBelowTheListedFolder) {
  TempFolder root;
  std::string path = "top";
  for (int level = 1; level <= 33; ++level) {
    path += "/d";
    root.put(path + "/level" + std::to_string(level) + ".yaml");
  }
  const FolderListing listing = list_files(root.text(), "top");
  // Depth first, so the deepest file comes first.
  ASSERT_EQ(listing.files.size(), 32u);
  EXPECT_TRUE(listing.files.front().path.ends_with("/level32.yaml")) << listing.files.front().path;
  // The folder not walked is named, relative to the listed folder.
  std::string deepest = "d";
  // Starts from one "d" and adds 32 more, giving the 33-level path of the folder that was not
  // walked.
  for (int level = 2; level <= 33; ++level) deepest += "/d";
  EXPECT_EQ(skipped_entries(listing), (std::vector<std::pair<std::string, std::string>>{{deepest, "too-deep"}}));
}

// Exactly max_listed_files files list fine; one file more makes the whole call fail instead of
// returning a partial list.
TEST(FolderList, FailsBeyondTwentyThousandFilesWithNoList) {
  TempFolder root;
  for (std::size_t i = 0; i < max_listed_files; ++i) root.put("f/" + std::to_string(i) + ".yaml", "");
  EXPECT_EQ(list_files(root.text(), "f").files.size(), max_listed_files);
  root.put("f/one-more.yaml", "");
  EXPECT_EQ(failure([&] { list_files(root.text(), "f"); }),
            "The folder holds too many files to be a collection folder.");
}

// Every command with a bad root or relative path fails the same way and touches nothing.
TEST(FolderPaths, BadRootsAndRelativePathsAreRefusedByEveryCommand) {
  TempFolder root;
  root.put("keep/a.yaml", "kept");
  // Roots that are relative, empty, or hold an embedded NUL; the explicit length 7 keeps the NUL
  // and the "/x" after it in the string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"relative/root", "a.yaml"},
      {"", "a.yaml"},
      {std::string("/tmp\0/x", 7), "a.yaml"},
  };
  // Absolute paths, trailing or doubled slashes, "." and ".." segments, backslashes and an
  // embedded NUL (length 13 keeps the bytes after it) are all refused.
  const std::vector<std::string> bad_paths = {
      "/etc/passwd", "keep/", "keep//a.yaml", "./a.yaml", "keep/./a.yaml", "..", "../x.yaml", "keep/../../x.yaml",
      "keep\\a.yaml", std::string("keep/a.yaml\0x", 13),
  };
  using Op = std::function<void(const std::string&, const std::string&)>;
  const std::vector<Op> ops = {
      [](const std::string& r, const std::string& p) { list_files(r, p); },
      [](const std::string& r, const std::string& p) { read_file(r, p); },
      [](const std::string& r, const std::string& p) { write_file(r, p, "changed"); },
      [](const std::string& r, const std::string& p) { remove_file(r, p); },
  };
  for (const Op& op : ops) {
    for (const auto& [bad_root, path] : cases) {
      EXPECT_EQ(failure([&] { op(bad_root, path); }), "The folder must be a full path.");
    }
    for (const std::string& path : bad_paths) {
      // The message quotes the path with escapes: a backslash appears doubled and a NUL appears as
      // \0.
      std::string quoted = path;
      if (path == "keep\\a.yaml") quoted = "keep\\\\a.yaml";
      if (path.find('\0') != std::string::npos) quoted = "keep/a.yaml\\0x";
      EXPECT_EQ(failure([&] { op(root.text(), path); }), "\"" + quoted + "\" is not a path inside the linked folder.");
    }
  }
  // An empty path is accepted by listing (the whole root), but write and remove need a file name.
  EXPECT_EQ(failure([&] { write_file(root.text(), "", "x"); }), "Name a file inside the linked folder.");
  EXPECT_EQ(failure([&] { remove_file(root.text(), ""); }), "Name a file inside the linked folder.");
  // The kept file still holds its original content, so no refused call wrote through.
  EXPECT_EQ(root.contents("keep/a.yaml"), "kept");
}

// A link anywhere below the root stops every command at the link, whether it points in or out.
TEST(FolderPaths, LinksBelowTheRootAreNeverFollowed) {
  TempFolder outside;
  outside.put("secret.yaml", "secret");
  outside.put("dir/inner.yaml", "inner");
  TempFolder root;
  root.put("real/a.yaml");
  // "out" leaves the root as a folder link, real/secret.yaml is a file link leading outside, and
  // "inward" is a link that stays inside the root.
  fs::create_directory_symlink(outside.path() / "dir", root.path() / "out");
  fs::create_symlink(outside.path() / "secret.yaml", root.path() / "real" / "secret.yaml");
  fs::create_directory_symlink(root.path() / "real", root.path() / "inward");

  const std::string out = root.text() + "/out";
  const std::string secret = root.text() + "/real/secret.yaml";
  const std::string inward = root.text() + "/inward";
  const std::string link = " is a link; linked folders are not followed.";
  // Each path is paired with the full path of the first link met on it; "out/new/x.yaml" stops at
  // "out", so the new folder is never made outside.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"out", out},         {"out/inner.yaml", out},     {"out/new/x.yaml", out},
      {"real/secret.yaml", secret}, {"inward/a.yaml", inward},
  };
  for (const auto& [path, at] : cases) {
    EXPECT_EQ(failure([&] { list_files(root.text(), path); }), at + link) << path;
    EXPECT_EQ(failure([&] { read_file(root.text(), path); }), at + link) << path;
    EXPECT_EQ(failure([&] { write_file(root.text(), path, "changed"); }), at + link) << path;
    EXPECT_EQ(failure([&] { remove_file(root.text(), path); }), at + link) << path;
  }
  EXPECT_EQ(outside.contents("secret.yaml"), "secret");
  EXPECT_EQ(outside.contents("dir/inner.yaml"), "inner");
  EXPECT_FALSE(fs::exists(outside.path() / "dir" / "new"));
  // Removing through the link left the link itself in place.
  EXPECT_TRUE(fs::is_symlink(root.path() / "out"));
  // The listing does not follow either folder link, so only the real file shows.
  EXPECT_EQ(listed_paths(root.text(), ""), std::vector<std::string>{"real/a.yaml"});

  // The root itself may be reached through a link: the user chose it.
  TempFolder holder;
  // The link is the root itself, which is followed; "x: 1\n" is the default content
  // TempFolder::put writes.
  fs::create_directory_symlink(root.path() / "real", holder.path() / "root");
  EXPECT_EQ(read_file(holder.text() + "/root", "a.yaml"), "x: 1\n");
}

TEST(FolderRead, GivesTextNullForMissingFilesAndFailsOnOtherFiles) {
  TempFolder root;
  root.put("a/b.yaml", "text: ü\n");
  // Bytes that are not valid UTF-8, to check that read_file refuses them rather than returning
  // them.
  root.put("bad.yaml", "\xc3\x28");
  ASSERT_EQ(::mkfifo((root.path() / "pipe.yaml").c_str(), 0600), 0);
  root.put("a/_folder.yaml/inside.yaml", "in: 1\n");
  fs::create_directory(root.path() / "empty.yaml");

  EXPECT_EQ(read_file(root.text(), "a/b.yaml"), "text: ü\n");
  // A missing file, a missing folder on the way, or a missing root all give nullopt rather than a
  // failure.
  EXPECT_EQ(read_file(root.text(), "a/missing.yaml"), std::nullopt);
  EXPECT_EQ(read_file(root.text(), "missing/b.yaml"), std::nullopt);
  EXPECT_EQ(read_file(root.text() + "/nowhere", "b.yaml"), std::nullopt);
  // Failures on an existing path carry the full path and the system's error text.
  EXPECT_EQ(failure([&] { read_file(root.text(), "a"); }), root.text() + "/a: Is a directory");
  EXPECT_EQ(failure([&] { read_file(root.text(), "bad.yaml"); }),
            root.text() + "/bad.yaml: the file is not valid UTF-8 text");
  EXPECT_EQ(failure([&] { read_file(root.text(), "pipe.yaml"); }), root.text() + "/pipe.yaml: not a regular file");
}

TEST(FolderWrite, ReplacesTheFileThroughATemporaryFileAndMakesMissingFolders) {
  TempFolder holder;
  const std::string root = holder.text() + "/new-root";
  // The root and every folder down to the file are created on demand.
  write_file(root, "one/two/x.request.yaml", "first");
  EXPECT_EQ(holder.contents("new-root/one/two/x.request.yaml"), "first");
  write_file(root, "one/two/x.request.yaml", "second");
  write_file(root, ".ombrelan/local/device", "id\n");
  EXPECT_EQ(holder.contents("new-root/one/two/x.request.yaml"), "second");
  EXPECT_EQ(holder.contents("new-root/.ombrelan/local/device"), "id\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) names.push_back(entry.path().filename());
  // Counts names ending in "tmp" anywhere under the root; zero means every write's temporary file
  // was renamed or removed.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with("tmp"); }), 0);

  // A target that cannot be replaced stays as it was.
  holder.put("new-root/folder/inside.yaml", "inside");
  EXPECT_EQ(failure([&] { write_file(root, "folder", "x"); }), root + "/folder: Is a directory");
  EXPECT_EQ(holder.contents("new-root/folder/inside.yaml"), "inside");
  // The temporary name for "folder" follows the rule checked in TemporaryNameKeepsTheExtension,
  // and it is gone after the failed write.
  EXPECT_FALSE(fs::exists(holder.path() / "new-root" / "folder..ombrelan-tmp"));
}

// Writes of one file share its temporary file; run at once, each must still land whole or not at all.
TEST(FolderWrite, WritesOfOneFileAtOnceNeverMixTheirContents) {
  TempFolder root;
  constexpr int writers = 6;
  std::vector<std::string> contents;
  // Each writer has 1 MiB (1 << 20 bytes) of one letter, 'a' to 'f', so any interleaving would
  // show up as mixed letters.
  for (int i = 0; i < writers; ++i) contents.emplace_back(std::size_t{1} << 20, static_cast<char>('a' + i));
  std::vector<std::string> failures(writers);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      // Up to eight rounds per writer, stopping at its first failure so its text is kept for the
      // check below.
      for (int round = 0; round < 8 && failures[i].empty(); ++round) {
        failures[i] = failure([&] { write_file(root.text(), "shared.yaml", contents[i]); });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& text : failures) EXPECT_EQ(text, "");
  const std::string final_content = root.contents("shared.yaml");
  // The final file must equal one writer's whole content exactly.
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end())
      << "mixed content of " << final_content.size() << " bytes";
  EXPECT_FALSE(fs::exists(root.path() / "shared.yaml.ombrelan-tmp"));
}

// A second program on the same folder (the command tool beside the app) shares the temporary name too.
TEST(FolderWrite, WritesFromSeveralProcessesAtOnceNeverFailOrMix) {
  TempFolder root;
  constexpr int writers = 4;
  std::vector<std::string> contents;
  // Each process writes 512 KiB (1 << 19 bytes) of its own letter, 'k' to 'n'.
  for (int i = 0; i < writers; ++i) contents.emplace_back(std::size_t{1} << 19, static_cast<char>('k' + i));
  std::vector<pid_t> children;
  for (int i = 0; i < writers; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes up to 20 times and reports any failure through its exit code.
    if (child == 0) {
      int code = 0;
      for (int round = 0; round < 20 && code == 0; ++round) {
        if (!failure([&] { write_file(root.text(), "shared.yaml", contents[i]); }).empty()) code = 1;
      }
      ::_exit(code);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that crashed or exited non-zero counts as a failed writer.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  const std::string final_content = root.contents("shared.yaml");
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end())
      << "mixed content of " << final_content.size() << " bytes";
  EXPECT_FALSE(fs::exists(root.path() / "shared.yaml.ombrelan-tmp"));
}

TEST(FolderWrite, TemporaryNameKeepsTheExtension) {
  // The name is split at its last dot after the first character into stem and extension (possibly
  // empty), and stem + "." + extension + ".ombrelan-tmp" is built: "get-user.request" + ".yaml" +
  // ".ombrelan-tmp"; "device" has an empty extension, giving "device..ombrelan-tmp"; a leading
  // dot, as in ".gitignore", does not start an extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"get-user.request.yaml", "get-user.request.yaml.ombrelan-tmp"},
      {"device", "device..ombrelan-tmp"},
      {".gitignore", ".gitignore..ombrelan-tmp"},
      {"a.", "a..ombrelan-tmp"},
  };
  for (const auto& [name, temporary] : cases) EXPECT_EQ(temporary_name(name), temporary);
}

TEST(FolderRemove, RemovesTheFileAndTheFoldersItLeavesEmptyButNeverTheRoot) {
  TempFolder root;
  root.put("keep/a/b/x.yaml");
  root.put("keep/other.yaml");
  // Removing x.yaml empties b and then a, so both go; keep stays because other.yaml is still in
  // it.
  remove_file(root.text(), "keep/a/b/x.yaml");
  EXPECT_FALSE(fs::exists(root.path() / "keep" / "a"));
  EXPECT_TRUE(fs::exists(root.path() / "keep" / "other.yaml"));

  remove_file(root.text(), "keep/other.yaml");
  // keep is now empty and goes too, but the root itself always stays.
  EXPECT_FALSE(fs::exists(root.path() / "keep"));
  EXPECT_TRUE(fs::is_directory(root.path()));

  root.put("stay/y.yaml");
  // Removing a file that is missing, in an existing or a missing folder, is not an error and
  // touches nothing.
  remove_file(root.text(), "stay/missing.yaml");
  remove_file(root.text(), "gone/missing.yaml");
  EXPECT_TRUE(fs::exists(root.path() / "stay" / "y.yaml"));
  // A folder cannot be removed as a file.
  EXPECT_EQ(failure([&] { remove_file(root.text(), "stay"); }), root.text() + "/stay: Is a directory");
}

}  // namespace
}  // namespace ombrelan::folder_sync
