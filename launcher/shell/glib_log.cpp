/*
 * Installs a default GLib log handler that records a fatal message as the launcher's crash, then
 * lets GLib print it as usual.
 */
#include "launcher/shell/glib_log.h"

#include <glib.h>

#include <string>

#include "launcher/core/log.h"

namespace tavro::shell {

namespace {

void on_glib_message(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  if (level & G_LOG_FLAG_FATAL) {
    // Domain "Gtk" gives the prefix "Gtk: "; a null or empty domain gives none.
    std::string text = domain && *domain ? std::string(domain) + ": " : std::string();
    core::log_fatal_crash(text + (message ? message : ""));
  }
  g_log_default_handler(domain, level, message, data);
}

}  // namespace

void log_glib_fatal_errors() { g_log_set_default_handler(on_glib_message, nullptr); }

}  // namespace tavro::shell
