/*
 * Serves the app's custom URL scheme from an asset table and builds the URLs under app_origin.
 * register_app_scheme installs serve as the scheme's handler, with the table as its data, and
 * marks the scheme secure and CORS-enabled. serve answers an app URL with the resolved asset's
 * bytes, status 200 and its content type as both the response type and a header, and answers
 * anything else with a not-found error.
 */
#include "shell/scheme/scheme.h"

#include "shell/startup_trace.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace ombrelan::shell {
namespace {

void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const AssetTable*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The origin must be followed by nothing or a slash, so a URL that only starts with the origin's
  // text is refused.
  if (uri == nullptr || !is_app_url(uri)) {
    fail(request, "Not found");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is served as the root, which resolves to the index page.
  auto asset = load_asset(assets, path != nullptr ? path : "/");
  if (!asset) {
    fail(request, "Not found");
    return;
  }
  const std::string content_type(asset->content_type);
  // The decompressed bytes move to the heap and are freed by the GBytes free function, so the body
  // lasts as long as the stream needs it, with no copy.
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer held) { delete static_cast<std::string*>(held); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The content type goes to the engine (which decides how to load the file) and, as a header, to
  // the page's own fetches, which see only the headers.
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  trace_milestone("first-asset");
  // Only this function's own references are released here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

bool is_app_url(std::string_view url) {
  if (!url.starts_with(app_origin)) return false;
  const std::string_view rest = url.substr(app_origin.size());
  return rest.empty() || rest.front() == '/';
}

// Leading slashes are stripped so the result has exactly one slash after the origin: "//a.js" and
// "a.js" both give the origin followed by "/a.js".
std::string app_url(std::string_view path) {
  std::string url(app_origin);
  url += '/';
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  url += path;
  return url;
}

std::string app_page_url(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  // The index page maps to the origin followed by "/", the URL that resolves to the index page
  // anyway.
  return app_url(page == "index.html" ? std::string_view() : page);
}

void register_app_scheme(WebKitWebContext* context, const AssetTable& assets) {
  // The table goes in as the handler's data with no destroy function, so it must outlive the
  // context.
  webkit_web_context_register_uri_scheme(context, app_scheme, serve, const_cast<AssetTable*>(&assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
}

}  // namespace ombrelan::shell
