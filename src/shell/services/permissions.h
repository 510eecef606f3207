#pragma once

// The permission set for calls of the shell's own services ("plugin:<service>|<command>").
//
// The set is fixed at build time. Each allowed command may be called only from the windows whose
// labels match its patterns and only from pages the shell serves from the embedded web UI. The
// application commands (execute_http and the others) never go through this check.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrelan::shell {

// Where a call comes from: the label of the calling window and whether the calling page is one of
// ours (served from the embedded asset table) rather than a remote page.
struct CallOrigin {
  std::string_view window_label;
  bool local_page = false;
};

// One allowed command: its full name and the window label patterns it may be called from.
struct AllowedCommand {
  std::string_view name;
  std::span<const std::string_view> windows;
};

// Every allowed command, sorted by name.
std::span<const AllowedCommand> allowed_commands();

// Empty when the call may go to its service, otherwise the refusal text
// "Command <name> not allowed by ACL".
std::optional<std::string> check_permission(std::string_view command, const CallOrigin& origin);

// Whole-text glob match: '*' matches any run of characters ('/' included), every other character
// matches itself exactly (case-sensitive).
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's URL scope: true when the whole URL matches one of "mailto:*", "tel:*", "http://*"
// and "https://*".
bool opener_url_allowed(std::string_view url);

// The opener's refusal of a URL outside its scope: "Not allowed to open url <url>".
std::string opener_url_refusal(std::string_view url);

}  // namespace ombrelan::shell
