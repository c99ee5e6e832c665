// A web link the player clicked in the page, opened in the desktop's browser.
#pragma once

#include <string>

namespace tavro::shell {

// Opens `uri` with the desktop's opener on a thread of its own: the opener
// may take seconds (GIO waits for a program that isn't there), and the
// window never waits for it. Whatever keeps the link from opening, a thread
// the system can't make included, goes to the log at WARN as "couldn't open
// <uri>: <why>"; nothing reaches the caller, a signal handler of the window.
void open_clicked_link(const std::string& uri);

}  // namespace tavro::shell
