// The floor the launcher's window is measured against: a minimal GTK window
// holding a WebKit view, set up as the launcher sets up its own (web context
// with its own data folders, a script-message handler with replies, the same
// size), showing a page whose script sends one command on load; the command
// is answered at once. It looks for nothing before it starts: whether the web
// process runs sandboxed is told (as the launcher found it), not probed.
//
// Usage: tavro-bench-bare-window [--sandbox]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Bare</title></head>
<body style="background:#101418;color:#e8e8e8;font-family:sans-serif">
<p id="state">starting</p>
<script>
  window.webkit.messageHandlers.tavro.postMessage({cmd: 'app_state', args: {}}).then((reply) => {
    document.getElementById('state').textContent = JSON.stringify(reply);
  });
</script>
</body></html>)";

std::string user_dir(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && std::filesystem::path(v).is_absolute()) return v;
  const char* home = std::getenv("HOME");
  return (std::filesystem::path(home ? home : "/") / fallback).string();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), R"({"ok":true,"value":null})");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool sandbox = argc > 1 && std::strcmp(argv[1], "--sandbox") == 0;
  if (!gtk_init_check(&argc, &argv)) return 1;
  std::string data = user_dir("XDG_DATA_HOME", ".local/share") + "/tavro-bench-bare";
  std::string cache = user_dir("XDG_CACHE_HOME", ".cache") + "/tavro-bench-bare";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_sandbox_enabled(ctx, sandbox);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::tavro", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavro", nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(ctx);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, kPage, "tavro-bench://localhost/");
  gtk_main();
  return 0;
}
