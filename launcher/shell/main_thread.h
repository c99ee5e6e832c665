// Hands work to the thread that runs the GTK main loop, from any thread.
#pragma once

#include <functional>

namespace tavro::shell {

// Runs `fn` at once when called on the thread that runs the main loop, else
// queues it for that loop. Work that arrives before the loop runs (a second
// start while this one is still building its window) waits for it, so GTK
// is never touched from another thread.
void on_main_thread(std::function<void()> fn);

}  // namespace tavro::shell
