#pragma once

// The opener: URLs and files handed to the desktop's default applications.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ombrelan::shell {

// The page script that sends link clicks meant for a new window to the opener: one function
// expression taking `openUrl(url)` (web/src/shell/openerLinks.page.js, carried in the program).
extern const char* const opener_links_script;

// Opens `url` with the desktop's default handler for its scheme (GIO: the URL is passed to the
// handler as one argument, no shell in between). No scope check: for the host's own use, such as
// the sign-in page of an authorization. nullopt on success, else the failure's text.
std::optional<std::string> open_url_with_default_handler(const std::string& url);

// The page's open_url: the opener's URL scope first ("Not allowed to open url <url>"), then the
// default handler.
std::optional<std::string> open_url_in_scope(const std::string& url);

// Shows the item in the file manager (the freedesktop FileManager1 interface on the session bus),
// falling back to opening the folder that holds it. Asynchronous on the thread-default main
// context: `done` gets nullopt or the failure's text.
void reveal_item_in_dir(const std::filesystem::path& item, std::function<void(std::optional<std::string>)> done);

}  // namespace ombrelan::shell
