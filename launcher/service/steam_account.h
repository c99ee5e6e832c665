// The Steam account signed in on this Linux machine, for the Steam account
// report. Steam keeps its registry in ~/.steam/registry.vdf; its ActiveUser
// is the account number of the running client. Without one, the account
// marked most recent in a Steam folder's config/loginusers.vdf counts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::service {

// The decimal 64-bit Steam id, or none.
std::optional<std::string> steam_active_user_in(const std::filesystem::path& home);
// The same for $HOME.
std::optional<std::string> steam_active_user();

// ActiveUser of a registry.vdf text, as a Steam id; none when 0 or absent.
std::optional<std::string> active_user_of_registry(std::string_view vdf);
// The account of a loginusers.vdf text whose "MostRecent" is "1", else the
// first valid account.
std::optional<std::string> most_recent_login_user(std::string_view vdf);

}  // namespace tavro::service
