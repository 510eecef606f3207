/*
 * Holds the compiled-in list of allowed service commands and a glob matcher, which serves both the
 * window-label check and the opener's URL scope. Every entry is built by allow(), so each command
 * has the single window pattern "main"; it contains no '*', so it matches only that exact label.
 * check_permission bisects the sorted table by name, then requires a local page and a matching
 * label. Every failure gives the same refusal text. opener_url_allowed runs the same matcher over
 * four fixed scheme patterns.
 */
#include "shell/services/permissions.h"

#include <algorithm>
#include <array>

namespace ombrelan::shell {

namespace {

// The one window pattern of every entry, with static storage so the spans in the table never
// dangle.
constexpr std::array<std::string_view, 1> kMainWindow{"main"};

// constexpr, so the whole table is built at compile time.
constexpr AllowedCommand allow(std::string_view name) { return {name, kMainWindow}; }

// The union of the default permission sets of the services the program uses. Sorted by name so
// lookups can bisect; the order is checked at compile time below.
constexpr std::array kAllowed{
    allow("plugin:app|bundle_type"),
    allow("plugin:app|identifier"),
    allow("plugin:app|name"),
    allow("plugin:app|register_listener"),
    allow("plugin:app|remove_listener"),
    allow("plugin:app|shell_version"),
    allow("plugin:app|supports_multiple_windows"),
    allow("plugin:app|version"),
    allow("plugin:deep-link|get_current"),
    allow("plugin:event|emit"),
    allow("plugin:event|emit_to"),
    allow("plugin:event|listen"),
    allow("plugin:event|unlisten"),
    allow("plugin:image|from_bytes"),
    allow("plugin:image|from_path"),
    allow("plugin:image|new"),
    allow("plugin:image|rgba"),
    allow("plugin:image|size"),
    allow("plugin:menu|append"),
    allow("plugin:menu|create_default"),
    allow("plugin:menu|get"),
    allow("plugin:menu|insert"),
    allow("plugin:menu|is_checked"),
    allow("plugin:menu|is_enabled"),
    allow("plugin:menu|items"),
    allow("plugin:menu|new"),
    allow("plugin:menu|popup"),
    allow("plugin:menu|prepend"),
    allow("plugin:menu|remove"),
    allow("plugin:menu|remove_at"),
    allow("plugin:menu|set_accelerator"),
    allow("plugin:menu|set_as_app_menu"),
    allow("plugin:menu|set_as_help_menu_for_nsapp"),
    allow("plugin:menu|set_as_window_menu"),
    allow("plugin:menu|set_as_windows_menu_for_nsapp"),
    allow("plugin:menu|set_checked"),
    allow("plugin:menu|set_enabled"),
    allow("plugin:menu|set_icon"),
    allow("plugin:menu|set_text"),
    allow("plugin:menu|text"),
    allow("plugin:opener|open_url"),
    allow("plugin:opener|reveal_item_in_dir"),
    allow("plugin:path|basename"),
    allow("plugin:path|dirname"),
    allow("plugin:path|extname"),
    allow("plugin:path|is_absolute"),
    allow("plugin:path|join"),
    allow("plugin:path|normalize"),
    allow("plugin:path|resolve"),
    allow("plugin:path|resolve_directory"),
    allow("plugin:process|exit"),
    allow("plugin:process|restart"),
    allow("plugin:resources|close"),
    allow("plugin:tray|get_by_id"),
    allow("plugin:tray|new"),
    allow("plugin:tray|remove_by_id"),
    allow("plugin:tray|set_icon"),
    allow("plugin:tray|set_icon_as_template"),
    allow("plugin:tray|set_icon_with_as_template"),
    allow("plugin:tray|set_menu"),
    allow("plugin:tray|set_show_menu_on_left_click"),
    allow("plugin:tray|set_temp_dir_path"),
    allow("plugin:tray|set_title"),
    allow("plugin:tray|set_tooltip"),
    allow("plugin:tray|set_visible"),
    allow("plugin:updater|check"),
    allow("plugin:updater|download"),
    allow("plugin:updater|download_and_install"),
    allow("plugin:updater|install"),
    allow("plugin:webview|get_all_webviews"),
    allow("plugin:webview|internal_toggle_devtools"),
    allow("plugin:webview|webview_position"),
    allow("plugin:webview|webview_size"),
    allow("plugin:window|activity_name"),
    allow("plugin:window|available_monitors"),
    allow("plugin:window|current_monitor"),
    allow("plugin:window|cursor_position"),
    allow("plugin:window|get_all_windows"),
    allow("plugin:window|inner_position"),
    allow("plugin:window|inner_size"),
    allow("plugin:window|internal_toggle_maximize"),
    allow("plugin:window|is_always_on_top"),
    allow("plugin:window|is_closable"),
    allow("plugin:window|is_decorated"),
    allow("plugin:window|is_enabled"),
    allow("plugin:window|is_focused"),
    allow("plugin:window|is_fullscreen"),
    allow("plugin:window|is_maximizable"),
    allow("plugin:window|is_maximized"),
    allow("plugin:window|is_minimizable"),
    allow("plugin:window|is_minimized"),
    allow("plugin:window|is_resizable"),
    allow("plugin:window|is_visible"),
    allow("plugin:window|monitor_from_point"),
    allow("plugin:window|outer_position"),
    allow("plugin:window|outer_size"),
    allow("plugin:window|primary_monitor"),
    allow("plugin:window|scale_factor"),
    allow("plugin:window|scene_identifier"),
    allow("plugin:window|theme"),
    allow("plugin:window|title"),
};

// Pins the count, so adding or removing an entry must also update this line.
static_assert(kAllowed.size() == 101);
// check_permission's lower_bound depends on this order; a misplaced entry fails the build instead
// of becoming unreachable.
static_assert(std::ranges::is_sorted(kAllowed, {}, &AllowedCommand::name));

constexpr std::array<std::string_view, 4> kOpenerScope{"mailto:*", "tel:*", "http://*", "https://*"};

}  // namespace

std::span<const AllowedCommand> allowed_commands() { return kAllowed; }

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice, never recursive, so a long
  // hostile text cannot exhaust the stack.
  size_t p = 0, t = 0;
  // `star` is the position of the last '*' seen, and `resume` is where in the text that star's run
  // currently ends.
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // A '*' first matches the empty run; a later mismatch widens it.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      // A mismatch before any star fails at once, e.g. "mailto:*" against "tel:1" fails at the
      // first character.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match an empty remainder. "main" against "mai" fails because 'n' is left
  // unmatched.
  return p == pattern.size();
}

std::optional<std::string> check_permission(std::string_view command, const CallOrigin& origin) {
  // lower_bound gives the first entry whose name is not less than `command`; for an absent name
  // this is a neighbour, hence the equality test below.
  auto it = std::ranges::lower_bound(kAllowed, command, {}, &AllowedCommand::name);
  // All three conditions must hold: listed name, page served by the shell, and window label
  // matching a pattern.
  if (it != kAllowed.end() && it->name == command && origin.local_page &&
      std::ranges::any_of(it->windows, [&](std::string_view pattern) {
        return glob_match(pattern, origin.window_label);
      })) {
    return std::nullopt;
  }
  std::string refusal = "Command ";
  refusal += command;
  refusal += " not allowed by ACL";
  return refusal;
}

bool opener_url_allowed(std::string_view url) {
  // True when any of the four scope patterns matches the whole URL.
  return std::ranges::any_of(kOpenerScope, [&](std::string_view pattern) { return glob_match(pattern, url); });
}

std::string opener_url_refusal(std::string_view url) {
  std::string refusal = "Not allowed to open url ";
  refusal += url;
  return refusal;
}

}  // namespace ombrelan::shell
