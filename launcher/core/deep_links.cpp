#include "launcher/core/deep_links.h"

#include <algorithm>
#include <cctype>

#include "common/json/record.h"
#include "launcher/core/app_state.h"

namespace tavro::core {

namespace {

// A URL's scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
std::string url_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

bool is_url(std::string_view text) { return !url_scheme(text).empty(); }

// Delivers the first text that is a join link; false when none is.
bool deliver_first(AppHandle& app, AppState* state, const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (auto link = game::parse_join_link(text)) {
      emit_join_link(app, state, *link);
      return true;
    }
  }
  return false;
}

}  // namespace

void emit_join_link(AppHandle& app, AppState* state, const game::JoinLink& link) {
  if (state) state->set_join_link(link);
  app.show_main_window();
  if (auto payload = json::to_compact(link)) app.emit("join-link", std::move(*payload));
}

void on_deep_link_urls(AppHandle& app, AppState* state, std::string_view payload) {
  std::vector<std::string> urls;
  auto parsed = json::parse(payload);
  if (!parsed || !json::read_value(*parsed, urls)) return;
  if (!std::all_of(urls.begin(), urls.end(), [](const std::string& u) { return is_url(u); })) return;
  deliver_first(app, state, urls);
}

void on_second_instance(AppHandle& app, AppState* state, const std::vector<std::string>& args,
                        const std::string& /*cwd*/) {
  // The facility's own event comes first; its listener is installed together
  // with the state, so before that nobody hears it.
  if (std::string payload = facility_new_url_payload(args); state && !payload.empty())
    on_deep_link_urls(app, state, payload);
  if (!deliver_first(app, state, args)) app.show_main_window();
}

std::string facility_new_url_payload(const std::vector<std::string>& args) {
  if (args.size() != 2 || url_scheme(args[1]) != kLinkScheme) return {};
  return json::to_compact(std::vector<std::string>{args[1]}).value_or(std::string());
}

std::vector<std::string> facility_start_links(const std::vector<std::string>& args) {
  if (args.size() != 2 || url_scheme(args[1]) != kLinkScheme) return {};
  return {args[1]};
}

}  // namespace tavro::core
