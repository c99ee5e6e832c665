#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/core/blocking_pool.h"
#include "launcher/core/deep_links.h"
#include "launcher/core/dispatcher.h"
#include "launcher/core/log.h"
#include "launcher/core/setup.h"
#include "launcher/shell/app_config.h"
#include "launcher/shell/command_line.h"
#include "launcher/shell/glib_log.h"
#include "launcher/shell/ipc.h"
#include "launcher/shell/main_thread.h"
#include "launcher/shell/open_link.h"
#include "launcher/shell/page_reloads.h"
#include "launcher/shell/sandbox.h"
#include "launcher/shell/shell.h"
#include "launcher/shell/single_instance.h"
#include "launcher/update/restart.h"
#include "launcher/wiring.h"

namespace tavro::shell {

namespace fs = std::filesystem;

namespace {

// The process ends the way a crash before the log ends it: the text on the
// standard error and a non-zero status.
[[noreturn]] void crash(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

std::string user_dir(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && fs::path(v).is_absolute()) return v;
  const char* home = std::getenv("HOME");
  return (fs::path(home ? home : "/") / fallback).string();
}

// Kept until the page's first command has been answered: set on the main
// thread, waited for beside it.
std::promise<void> g_page_answered;
const std::shared_future<void> g_page_answered_future = g_page_answered.get_future().share();

void page_answered() {
  static bool told = false;
  if (!std::exchange(told, true)) g_page_answered.set_value();
}

// Answers one page message, on the main thread, with the text of its
// envelope as the reply's message (the page's bridge reads it back). No
// script value is kept or made for an answer. WebKit reads a reply value
// through the one script context it keeps for the page's messages, whatever
// context the value was made in, and drops that context after 10 s without a
// message, making a new one for the next. A value made in the message's own
// context, kept across a command that took longer, was read by another
// engine than its own: both were corrupted, and the launcher crashed when
// one of them was torn down. Text belongs to no context.
class PendingReply {
 public:
  explicit PendingReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply();

  void send(bool ok, const std::string& json) {
    if (!reply_) return;
    answer(std::exchange(reply_, nullptr), reply_envelope(ok, json));
    page_answered();
  }

 private:
  static void answer(WebKitScriptMessageReply* reply, const std::string& envelope) {
    webkit_script_message_reply_return_error_message(reply, envelope.c_str());
    webkit_script_message_reply_unref(reply);
  }

  WebKitScriptMessageReply* reply_;
};

// A command whose work ended without answering (its last holder gone, on
// whatever thread): the page still hears of it, and WebKit's reply, whose end
// answers the page through WebKit's script context, is touched on the main
// thread only.
PendingReply::~PendingReply() {
  if (!reply_) return;
  WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
  try {
    on_main_thread([reply] {
      answer(reply, reply_envelope(false, json_text("the launcher ended the command without an answer")));
    });
  } catch (...) {
    // Not even room to post it: the reply is left as it is rather than ended
    // off the main thread.
  }
}

class GtkDialogs : public Dialogs {
 public:
  GtkWindow* parent = nullptr;

  void open(const DialogOptions& o, std::function<void(std::optional<std::string>)> done) override {
    GtkFileChooserAction action = o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = o.title.value_or(o.directory ? "Choose a folder" : "Choose a file");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent, action, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (o.default_path && !o.default_path->empty()) {
      std::error_code ec;
      if (o.directory || fs::is_directory(*o.default_path, ec))
        gtk_file_chooser_set_current_folder(chooser, o.default_path->c_str());
      else
        gtk_file_chooser_set_filename(chooser, o.default_path->c_str());
    }
    auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(std::optional<std::string>)>> cb(
                           static_cast<std::function<void(std::optional<std::string>)>*>(data));
                       std::optional<std::string> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           chosen = name;
                           g_free(name);
                         }
                       }
                       (*cb)(std::move(chosen));
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

 private:
  // "*.[eE][xX][eE]": file systems keep the case the user's files have.
  static std::string any_case_pattern(const std::string& ext) {
    std::string p = "*.";
    for (char c : ext) {
      if (g_ascii_isalpha(c)) {
        p += '[';
        p += g_ascii_tolower(c);
        p += g_ascii_toupper(c);
        p += ']';
      } else {
        p += c;
      }
    }
    return p;
  }
};

struct Shell;
Shell* g_shell = nullptr;

// The core's view of the shell: events and the window, from any thread.
class GtkAppHandle : public core::AppHandle {
 public:
  void emit(std::string_view event, std::string payload_json) override;
  void show_main_window() override;
  void exit(int exit_code) override;
};

struct Shell {
  AppContext context;
  bool automation = false;
  std::vector<std::string> args;
  std::shared_ptr<GtkAppHandle> app = std::make_shared<GtkAppHandle>();
  core::CommandTable table;
  core::StartupHooks hooks;
  std::shared_ptr<core::AppState> state;
  core::BlockingPool pool;
  EventListeners listeners;
  GtkDialogs dialogs;
  std::unique_ptr<InstanceServer> instance;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Whether the web view's sandbox can start, found out while GTK starts.
  std::future<Status> sandbox_probe;
  // Why the web view runs without its sandbox, logged once the log exists.
  std::optional<std::string> sandbox_warning;
  // How often the page may come back after its web process ended.
  ReloadBudget reloads;
  // The window's sizes at the desktop's text size, and the screen they were
  // worked out for.
  std::optional<WindowFit> fit;
  GdkMonitor* monitor = nullptr;
  int exit_code = 0;

  void deliver_event(const std::string& event, const std::string& payload) {
    if (!view) return;
    for (std::int64_t handler : listeners.handlers(event)) {
      auto script = event_script(event, handler, payload);
      if (!script) continue;
      webkit_web_view_evaluate_javascript(view, script->c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  void show_window() {
    if (!window) return;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }
};

void GtkAppHandle::emit(std::string_view event, std::string payload_json) {
  on_main_thread([event = std::string(event), payload = std::move(payload_json)] {
    g_shell->deliver_event(event, payload);
  });
}

void GtkAppHandle::show_main_window() {
  on_main_thread([] { g_shell->show_window(); });
}

void GtkAppHandle::exit(int exit_code) {
  on_main_thread([exit_code] {
    g_shell->exit_code = exit_code;
    g_shell->instance.reset();
    gtk_main_quit();
  });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  auto pending = std::make_shared<PendingReply>(reply);
  core::Answer answer = [pending](bool ok, std::string json) {
    on_main_thread([pending, ok, json = std::move(json)] { pending->send(ok, json); });
  };
  Shell& s = *g_shell;
  const char* page = webkit_web_view_get_uri(s.view);
  bool local = is_app_uri(page ? page : "");
  char* text = jsc_value_to_json(value, 0);
  auto call = read_page_message(text ? text : "");
  g_free(text);
  if (!call) {
    answer(false, json_text(call.error()));
  } else if (is_shell_command(call->name)) {
    run_shell_command(*call, Caller{s.context.window.label, local}, s.listeners, s.dialogs, answer);
  } else if (!local) {
    answer(false, json_text("only the launcher's own page may call the launcher"));
  } else if (!s.state) {
    answer(false, json_text("the launcher is still starting"));
  } else if (!core::invoke_handler(s.table, *s.state, s.pool, *call, answer)) {
    answer(false, core::command_not_found(call->name));
  }
  return TRUE;
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_uri(uri ? uri : "")) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not the launcher's page");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = serve_asset(*g_shell->context.assets, path ? path : "");
  if (!answer) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, answer.error().to_string().c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* body = new std::string(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The type goes on the response itself too: without it WebKit guesses from
  // the address, and a fallback answer ("/index", "/logo.svg/") is refused.
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  // Once headers are set, Content-Type must be among them as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, answer->content_type.c_str(), nullptr);
  if (answer->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_uri(uri) || uri == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A link the player clicked opens in the browser; nothing else leaves.
  bool web = uri.starts_with("https://") || uri.starts_with("http://");
  if (web && webkit_navigation_action_is_user_gesture(action)) open_clicked_link(uri);
  return TRUE;
}

// The page is dark only. The parts of it that GTK draws (a select's open
// list, tooltips, the file picker) follow GTK's theme, so GTK is asked for its
// dark variant; the page itself says `color-scheme: dark`. Switching the theme
// makes GTK load it a second time (some 30 ms on the main thread), so it is
// done at low priority while WebKit starts its web process and the main
// thread has nothing else to do; later it would hold up the page's first
// commands, which come the moment its script runs.
void prefer_dark_theme() {
  g_idle_add_full(G_PRIORITY_LOW, +[](gpointer) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
}

// The page's commands reach this thread as script values: the first of them
// makes WebKit set up its script engine in this process (some 10 ms). It is
// set up while WebKit starts its web process instead, off the path to the
// page's first answer.
void warm_script_engine() {
  g_idle_add_full(G_PRIORITY_LOW, +[](gpointer) {
    g_object_unref(jsc_context_new());
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // The listeners belong to the document that registered them.
  if (event == WEBKIT_LOAD_COMMITTED) g_shell->listeners.clear();
}

std::string page_start_uri(const Shell& s) { return std::string(kAppOrigin) + s.context.window.content; }

// The page's document goes to WebKit with the load itself: asked for through
// the app's scheme, its answer reaches the web process some 40 ms later, on
// the path to the page's first command. Its files (script, style sheets,
// fonts) and any later navigation still come through the scheme.
void load_page(Shell& s) {
  std::string uri = page_start_uri(s);
  auto document = document_with_policy(*s.context.assets, s.context.window.content);
  if (!document) {
    // The scheme's own answer then says what is wrong.
    webkit_web_view_load_uri(s.view, uri.c_str());
    return;
  }
  webkit_web_view_load_html(s.view, document->c_str(), uri.c_str());
}

// In place of a page that keeps ending: plain words the player can act on.
void show_page_stopped(Shell& s) {
  if (gtk_widget_get_parent(GTK_WIDGET(s.view)) != s.window) return;  // shown already
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(box, 48);
  gtk_widget_set_margin_end(box, 48);
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<span size='large' weight='bold'>The launcher's window stopped working</span>");
  GtkWidget* text = gtk_label_new(
      "Its page closed again and again, so the launcher stopped loading it. "
      "Close Tavro Launcher and start it again. If this keeps happening, "
      "the launcher's log says why.");
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  gtk_container_add(GTK_CONTAINER(box), title);
  gtk_container_add(GTK_CONTAINER(box), text);
  // The view stays alive (automation and the shell still hold it), only out
  // of the window.
  g_object_ref(s.view);
  gtk_container_remove(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  gtk_container_add(GTK_CONTAINER(s.window), box);
  gtk_widget_show_all(box);
}

// WebKit's web process ended under the page (a crash, a kill, too much
// memory): the window would stay empty. The page comes back a few times a
// minute at most; past that the window says so instead.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  Shell& s = *g_shell;
  // The listeners belonged to the page that is gone.
  s.listeners.clear();
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used more memory than allowed"
                                                                         : "it was ended";
  if (!s.reloads.take(ReloadBudget::Clock::now())) {
    core::log_error_line(std::string("the page's web process ended (") + why + ") " +
                         std::to_string(ReloadBudget::kMaxReloads + 1) +
                         " times within a minute; the window shows a message instead of the page");
    show_page_stopped(s);
    return;
  }
  core::log_warn_line(std::string("the page's web process ended (") + why + "); loading the page again");
  // Loaded from the main loop, once WebKit is done telling of the end.
  g_idle_add(+[](gpointer) {
    load_page(*g_shell);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// The page's alert and confirm as native message boxes.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(g_shell->window), GTK_DIALOG_MODAL,
                                          type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL,
                                          "%s", webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), g_shell->context.product_name.c_str());
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
                     if (webkit_script_dialog_get_dialog_type(script_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                       webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
                     webkit_script_dialog_close(script_dialog);
                     webkit_script_dialog_unref(script_dialog);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   dialog);
  gtk_widget_show(box);
  return TRUE;
}

// The web view has no zoom of its own to offer here: the page is laid out
// for its window.
gboolean on_key_press(GtkWidget*, GdkEventKey* key, gpointer) {
  if (!(key->state & GDK_CONTROL_MASK)) return FALSE;
  switch (key->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return TRUE;
    default:
      return FALSE;
  }
}

std::vector<GdkPixbuf*> load_icons(const AssetTable& icons) {
  std::vector<GdkPixbuf*> out;
  for (const auto& entry : icons.entries()) {
    if (entry.content_type != "image/png") continue;
    auto bytes = brotli_decode(entry.brotli, entry.brotli_size);
    if (!bytes) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) out.push_back(GDK_PIXBUF(g_object_ref(p)));
    }
    g_object_unref(loader);
  }
  return out;
}

WebKitWebContext* build_web_context(Shell& s) {
  std::string data = (fs::path(user_dir("XDG_DATA_HOME", ".local/share")) / s.context.identifier).string();
  std::string cache = (fs::path(user_dir("XDG_CACHE_HOME", ".cache")) / s.context.identifier).string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // WebKit ends the whole program when its sandbox cannot start, so it is
  // asked for only where it can; the page keeps its own origin, its content
  // policy and its navigation lock either way.
  Status sandbox = s.sandbox_probe.valid() ? s.sandbox_probe.get() : check_web_sandbox(find_bwrap());
  webkit_web_context_set_sandbox_enabled(ctx, sandbox.ok());
  if (!sandbox)
    s.sandbox_warning = "the web view's sandbox can't start here (" + sandbox.error().to_string() +
                        "); the page runs without it";
  webkit_web_context_register_uri_scheme(ctx, kAppScheme, serve_app_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  if (s.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                       g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) {
                                          return g_shell->view;
                                        }),
                                        nullptr);
                     }),
                     nullptr);
  }
  return ctx;
}

// The window's minimum and the page's zoom follow the desktop's text size
// (the screen's resolution, which a "large text" setting and GDK_DPI_SCALE
// raise, and by which WebKit zooms the page) and the screen the window is on
// (its work area, less the window's frame once it has one): see fit_window.
void fit_to_screen(Shell& s) {
  GtkWidget* window = s.window;
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkDisplay* display = gdk_screen_get_display(screen);
  GdkWindow* own = gtk_widget_get_window(window);
  GdkMonitor* monitor = own ? gdk_display_get_monitor_at_window(display, own) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  s.monitor = monitor;
  GdkRectangle room{};
  if (monitor) gdk_monitor_get_workarea(monitor, &room);
  if (own && gtk_widget_get_mapped(window)) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(own, &frame);
    room.width -= std::max(0, frame.width - gdk_window_get_width(own));
    room.height -= std::max(0, frame.height - gdk_window_get_height(own));
  }
  const double resolution = gdk_screen_get_resolution(screen);
  const WindowFit fit = fit_window(s.context.window, resolution > 0 ? resolution / 96.0 : 1.0, room.width, room.height);
  if (!s.fit) gtk_window_set_default_size(GTK_WINDOW(window), fit.width, fit.height);
  if (!s.fit || s.fit->min_width != fit.min_width || s.fit->min_height != fit.min_height) {
    GdkGeometry limits{};
    limits.min_width = fit.min_width;
    limits.min_height = fit.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  }
  if (webkit_web_view_get_zoom_level(s.view) != fit.zoom_level) webkit_web_view_set_zoom_level(s.view, fit.zoom_level);
  s.fit = fit;
}

void build_window(Shell& s) {
  const WindowConfig& w = s.context.window;
  WebKitWebContext* ctx = build_web_context(s);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::tavro", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavro", nullptr);

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content,
                                        "is-controlled-by-automation", s.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(ctx);
  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  GdkRGBA background{w.background.red / 255.0, w.background.green / 255.0, w.background.blue / 255.0,
                     w.background.alpha / 255.0};
  webkit_web_view_set_background_color(s.view, &background);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(s.view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(s.window);
  gtk_window_set_title(win, w.title.c_str());
  gtk_window_set_resizable(win, w.resizable);
  fit_to_screen(s);
  // Again once the window has its frame, as the desktop's text size changes,
  // and when the window comes to another screen.
  g_signal_connect(gtk_widget_get_screen(s.window), "notify::resolution",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { fit_to_screen(*g_shell); }), nullptr);
  g_signal_connect(gtk_widget_get_screen(s.window), "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer) {
                     fit_to_screen(*g_shell);
                   }),
                   nullptr);
  g_signal_connect(s.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     fit_to_screen(*g_shell);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(s.window, "configure-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) {
                     GdkWindow* own = gtk_widget_get_window(widget);
                     if (own && gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), own) != g_shell->monitor)
                       fit_to_screen(*g_shell);
                     return FALSE;
                   }),
                   nullptr);
  GtkCssProvider* css = gtk_css_provider_new();
  char rule[64];
  std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", w.background.red,
                w.background.green, w.background.blue);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(s.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect_swapped(s.view, "close", G_CALLBACK(gtk_widget_destroy), s.window);
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     // A start that comes while this one closes must not hand
                     // its arguments to a window that is gone: stop listening first.
                     g_shell->instance.reset();
                     gtk_main_quit();
                   }),
                   nullptr);
  s.dialogs.parent = win;
  gtk_widget_show_all(s.window);
}

// Builds the compiled-in configuration on its own thread with an 8 MiB stack.
AppContext build_context_on_big_stack() {
  struct Job {
    AppContext result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        try {
          static_cast<Job*>(data)->result = app_context(page_assets());
        } catch (...) {
          std::fputs("the generated application context panicked during creation\n", stderr);
          std::_Exit(101);
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) crash("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

void fill_hooks(Shell& s) {
  s.hooks.app = s.app;
  s.hooks.argv = s.args;  // before the wiring, which may read them
  wire_launcher(s.hooks, s.table);
  // The registration runs xdg-mime, a shell script of a score of programs.
  // Beside WebKit starting its own processes it slows the window's first
  // answer, so it waits for that answer (a few seconds at most, should the
  // page never ask): links can only come back once the player has used the
  // page.
  if (auto registration = std::move(s.hooks.register_link_scheme)) {
    s.hooks.register_link_scheme = [registration = std::move(registration)] {
      g_page_answered_future.wait_for(std::chrono::seconds(5));
      return registration();
    };
  }
  s.hooks.start_links = core::facility_start_links(s.args);
  // The deep-link facility's listener gets the state the moment it exists.
  s.hooks.install_link_listener = [&s](const std::shared_ptr<core::AppState>& state) { s.state = state; };
}

// Runs at the main loop's first turn, ahead of anything else it has to do:
// the page was asked for just before, and whatever it asks for is handled on
// this thread after this callback, when the launcher is set up.
gboolean setup_when_ready(gpointer) {
  Shell& s = *g_shell;
  auto state = core::setup_app(std::move(s.hooks));
  if (!state) crash(state.error().to_string());
  s.state = *state;
  if (s.sandbox_warning) core::log_warn_line(*s.sandbox_warning);
  prefer_dark_theme();
  warm_script_engine();
  // The window's icons are decoded while the page loads, when the main loop
  // has nothing else to do.
  g_idle_add_full(G_PRIORITY_LOW, +[](gpointer) {
    std::vector<GdkPixbuf*> icons = load_icons(*g_shell->context.window_icons);
    GList* icon_list = nullptr;
    for (GdkPixbuf* p : icons) icon_list = g_list_append(icon_list, p);
    gtk_window_set_icon_list(GTK_WINDOW(g_shell->window), icon_list);
    g_list_free_full(icon_list, g_object_unref);
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

void claim_single_instance(Shell& s) {
  char cwd[4096];
  Handover own{s.args, getcwd(cwd, sizeof cwd) ? cwd : ""};
  auto claim = claim_instance(instance_dir(), own);
  if (!claim) {
    std::fprintf(stderr, "tavro-launcher: running without the single-instance check: %s\n",
                 claim.error().to_string().c_str());
    return;
  }
  if (claim->unanswered) {
    // A launcher runs but is stuck: a second window would only compete with it.
    std::fprintf(stderr, "tavro-launcher: another launcher is running: %s\n",
                 claim->unanswered->to_string().c_str());
    std::_Exit(1);
  }
  if (claim->handed_over()) std::_Exit(0);
  s.instance = std::move(claim->server);
  try {
    s.instance->serve([](Handover h) {
      on_main_thread([h = std::move(h)] {
        Shell& shell = *g_shell;
        core::on_second_instance(*shell.app, shell.state.get(), h.args, h.cwd);
      });
    });
  } catch (const std::system_error& e) {
    // The socket stays: a later start finds this one stuck and ends, rather
    // than opening a second window beside it.
    std::fprintf(stderr, "tavro-launcher: couldn't start taking hand-overs from later starts: %s\n", e.what());
  }
}

}  // namespace

int run(int argc, char** argv) {
  // Help, the version or a refused option end the program here, before it
  // touches anything: no log, settings, window or hand-over.
  if (const CommandLine line = read_command_line({argv, argv + argc}); !line.start)
    return print_command_line(line, STDOUT_FILENO, STDERR_FILENO);
  auto* s = new Shell();  // lives as long as the process
  g_shell = s;
  // WebKit ends the launcher with a fatal GLib error when a web process it
  // starts dies before reporting in: the log says so (once it exists).
  log_glib_fatal_errors();
  s->args.assign(argv, argv + argc);
  bool asked = std::find(s->args.begin() + 1, s->args.end(), "--automation") != s->args.end();
  s->automation = asked && std::getenv("WEBKIT_INSPECTOR_SERVER");

  update::wait_for_replaced_launcher();
  claim_single_instance(*s);
  // The probe starts a sandboxed process (about 10 ms): it runs while the
  // rest starts up.
  try {
    s->sandbox_probe = std::async(std::launch::async, [] { return check_web_sandbox(find_bwrap()); });
  } catch (const std::system_error&) {
    // No thread to spare: the window asks on its own thread.
  }
  fill_hooks(*s);
  s->context = build_context_on_big_stack();
  g_set_prgname(s->context.identifier.c_str());
  g_set_application_name(s->context.product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) crash("error while running the Tavro launcher: couldn't open the display");
  build_window(*s);
  // The page is asked for at once, so WebKit starts its web process while
  // the launcher sets itself up and the window is first drawn.
  load_page(*s);
  g_idle_add_full(G_PRIORITY_HIGH, setup_when_ready, nullptr, nullptr);
  gtk_main();
  // No shut-down step: background threads end with the process.
  std::fflush(nullptr);
  std::_Exit(s->exit_code);
}

}  // namespace tavro::shell
