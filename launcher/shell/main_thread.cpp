#include "launcher/shell/main_thread.h"

#include <glib.h>

namespace tavro::shell {

void on_main_thread(std::function<void()> fn) {
  // Not g_main_context_invoke: with no loop running it would run `fn` on the
  // calling thread.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tavro::shell
