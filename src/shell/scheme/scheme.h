#pragma once
// The app's own URL scheme: the embedded web UI is served from "ombrelan-app://localhost/". The
// scheme counts as secure (the page is a secure context) and CORS-enabled, and its origin never
// changes, since it keys the page's browser storage.

#include "shell/scheme/assets.h"

#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace ombrelan::shell {

inline constexpr const char* app_scheme = "ombrelan-app";
inline constexpr std::string_view app_origin = "ombrelan-app://localhost";

// True when `url` is a page of the app's origin.
bool is_app_url(std::string_view url);

// The address of an asset path on the app's origin ("index.html" gives "ombrelan-app://localhost/index.html").
std::string app_url(std::string_view path);

// The address a window shows for the page `page` of the asset table; the index page is the origin's
// root ("index.html" gives "ombrelan-app://localhost/").
std::string app_page_url(std::string_view page);

// Serves `assets` on the app's scheme in `context`. `assets` must outlive the context.
void register_app_scheme(WebKitWebContext* context, const AssetTable& assets);

}  // namespace ombrelan::shell
