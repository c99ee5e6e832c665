// The desktop shell: one GTK window "main" with a WebKitGTK view showing the
// embedded page, the page's commands to the dispatcher and the launcher's
// events back, a single instance per user and the `tavro` link scheme.
#pragma once

namespace tavro::shell {

// Starts the launcher; returns only when the window has closed or when the
// arguments went to a launcher that already runs.
int run(int argc, char** argv);

}  // namespace tavro::shell
