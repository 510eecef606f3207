/*
 * Opens URLs and folders with the user's default handlers and reports each outcome as an optional
 * error text, where nullopt means success. `open_url_in_scope` applies the opener permission
 * before launching. Revealing an item asks the session bus's file manager to select it. If there
 * is no bus or no answer, it falls back to opening the parent folder. The result arrives through
 * the `done` callback.
 */
#include "shell/services/opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <memory>

#include "common/quote.h"
#include "shell/services/permissions.h"
#include "shell/window/rendering.h"

namespace ombrelan::shell {

namespace {

// Opens `uri` with the user's handler for it, in an environment without the engine settings this
// program chose for itself.
bool launch_default_for_uri(const char* uri, GError** error) {
  GAppLaunchContext* context = launch_context_without_engine_settings();
  const bool launched = g_app_info_launch_default_for_uri(uri, context, error);
  // The context is released once the launch call has returned, whether it succeeded or not.
  g_object_unref(context);
  return launched;
}

// Takes ownership of `error` and frees it. A null error gives the message without a detail suffix.
std::string failure(std::string_view what, const std::string& value, GError* error) {
  std::string text = std::string(what) + common::quote(value);
  if (error != nullptr) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return text;
}

std::optional<std::string> open_folder(const std::filesystem::path& folder) {
  // The folder path is turned into a file URI, so the default handler for directories opens it.
  GFile* file = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  bool opened = launch_default_for_uri(uri, &error);
  g_free(uri);
  if (opened) return std::nullopt;
  return failure("Could not open the folder ", folder.string(), error);
}

}  // namespace

std::optional<std::string> open_url_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (launch_default_for_uri(url.c_str(), &error)) return std::nullopt;
  return failure("Could not open ", url, error);
}

std::optional<std::string> open_url_in_scope(const std::string& url) {
  // A URL outside the permitted scope gets the refusal text and is never launched.
  if (!opener_url_allowed(url)) return opener_url_refusal(url);
  return open_url_with_default_handler(url);
}

void reveal_item_in_dir(const std::filesystem::path& item, std::function<void(std::optional<std::string>)> done) {
  struct stat st {};
  // A relative path, or one that stat cannot reach, fails at once. In that case `done` runs before
  // this function returns.
  if (!item.is_absolute() || ::stat(item.c_str(), &st) != 0) {
    done("The item " + common::quote(item.string()) + " does not exist");
    return;
  }
  struct Pending {
    std::filesystem::path item;
    std::function<void(std::optional<std::string>)> done;
  };
  // `Pending` is deleted exactly once: either in the no-bus branch or in the ShowItems reply
  // callback.
  auto* pending = new Pending{item, std::move(done)};
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        // The bus error is discarded; only its absence matters here.
        if (bus == nullptr) {  // no session bus: open the folder instead
          std::unique_ptr<Pending> owned(static_cast<Pending*>(data));
          owned->done(open_folder(owned->item.parent_path()));
          return;
        }
        auto* request = static_cast<Pending*>(data);
        GFile* file = g_file_new_for_path(request->item.c_str());
        char* uri = g_file_get_uri(file);
        g_object_unref(file);
        const char* uris[] = {uri, nullptr};
        // ShowItems receives the item's URI and an empty startup id, with a 5000 ms timeout.
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* call_result, gpointer call_data) {
              std::unique_ptr<Pending> owned(static_cast<Pending*>(call_data));
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), call_result, nullptr);
              if (reply != nullptr) {
                g_variant_unref(reply);
                owned->done(std::nullopt);
                return;
              }
              // No file manager answers on the bus: open the folder instead.
              owned->done(open_folder(owned->item.parent_path()));
            },
            request);
        // g_variant_new copied the URI, so it and the bus reference can be released while the call
        // is pending.
        g_free(uri);
        g_object_unref(bus);
      },
      pending);
}

}  // namespace ombrelan::shell
