// GLib ends the process on a fatal error of GTK or WebKit (a g_error: WebKit
// gives one when a web process it starts dies before it has reported in) at
// once, with SIGTRAP, whatever handler runs first; nothing can carry on from
// there. The launcher's log is told why before it happens.
#pragma once

namespace tavro::shell {

// From now on a fatal GLib message of any domain that has no handler of its
// own is written as the crash that ends the launcher (the ERROR line and the
// "crashed" marker, with the message's domain and text); every message is
// still printed as GLib prints it.
void log_glib_fatal_errors();

}  // namespace tavro::shell
