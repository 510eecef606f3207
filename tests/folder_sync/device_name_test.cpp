/*
 * Checks that device_name takes the first non-blank, trimmed value from an ordered chain of
 * sources: two environment variables, then a hostname file, then a hostname program. Each case
 * builds its own DeviceNameSources, with a map-backed environment lookup and a file and shell
 * script in a fresh folder, so no real host setting is read.
 */
#include "folder_sync/device_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "folder_sync/temp_folder.h"

namespace ombrelan::folder_sync {
namespace {

using test::TempFolder;

struct Case {
  std::map<std::string, std::string> environment;
  std::optional<std::string> file;     // contents of the hostname file; none: no file
  std::optional<std::string> command;  // script body of the hostname command; none: no such program
  std::string expected;
};

TEST(DeviceName, TakesTheFirstNonBlankSourceTrimmed) {
  // Cases in chain order: a blank COMPUTERNAME falls through to HOSTNAME; a HOSTNAME that is not
  // valid UTF-8 falls through to the file; a file holding only a newline falls through to the
  // command. A command that exits non-zero gives "" even though it printed a name.
  const std::vector<Case> cases = {
      {{{"COMPUTERNAME", "  desk-1 \n"}, {"HOSTNAME", "other"}}, "file", "echo cmd", "desk-1"},
      {{{"COMPUTERNAME", " \t"}, {"HOSTNAME", "host-2"}}, "file", "echo cmd", "host-2"},
      {{{"HOSTNAME", "bad\xff"}}, " from-file\n", "echo cmd", "from-file"},
      {{}, "\n", "echo '  from-command  '", "from-command"},
      {{}, std::nullopt, "printf 'caf\\303\\251\\n'", "café"},
      {{}, std::nullopt, "echo name; exit 3", ""},
      {{}, std::nullopt, "echo '   '", ""},
      {{}, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    DeviceNameSources sources;
    // Looks names up only in the case's map, so variables set on the test machine never leak into
    // the result.
    sources.environment = [&](const char* name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    };
    sources.hostname_file = folder.text() + "/hostname";
    if (c.file) folder.put("hostname", *c.file);
    sources.hostname_command = folder.text() + "/hostname-command";
    if (c.command) {
      // Written as a shell script and made executable with mode 0700, so the program path can be
      // run directly; with no command, the path names nothing.
      folder.put("hostname-command", "#!/bin/sh\n" + *c.command + "\n");
      ::chmod(sources.hostname_command.c_str(), 0700);
    }
    EXPECT_EQ(device_name(sources), c.expected) << c.expected;
  }
}

}  // namespace
}  // namespace ombrelan::folder_sync
