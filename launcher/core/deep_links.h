// Join links that arrive while the launcher runs: from a second start of the
// launcher and from the deep-link facility's "deep-link://new-url" event.
// Both deliver with emit_join_link. `state` is null while the launcher is
// still starting; a link then still shows the window and reaches the page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/app_handle.h"
#include "launcher/game/join_link.h"

namespace tavro::core {

class AppState;

// The deep-link facility's scheme.
inline constexpr std::string_view kLinkScheme = "tavro";

// Stores the link as pending (when the state exists), brings the window
// "main" forward and emits "join-link" with the link.
void emit_join_link(AppHandle& app, AppState* state, const game::JoinLink& link);

// The payload of "deep-link://new-url": a JSON array of URL texts. Delivers
// the first join link; anything else is ignored.
void on_deep_link_urls(AppHandle& app, AppState* state, std::string_view payload);

// A second start's arguments (the executable first). Delivers the first
// argument that is a join link, or else brings the window forward.
void on_second_instance(AppHandle& app, AppState* state, const std::vector<std::string>& args,
                        const std::string& cwd);

// What the deep-link facility does with a second start's arguments before
// the launcher sees them: exactly one argument that is a URL in the facility's
// scheme becomes a "deep-link://new-url" payload. Empty otherwise.
std::string facility_new_url_payload(const std::vector<std::string>& args);

// The links the facility reports for this process's own start: the one
// argument, when it is a URL in the scheme.
std::vector<std::string> facility_start_links(const std::vector<std::string>& args);

}  // namespace tavro::core
