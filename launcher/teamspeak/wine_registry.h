// A reader of the registry text files of a Wine prefix ("system.reg" holds
// HKEY_LOCAL_MACHINE, "user.reg" HKEY_CURRENT_USER), enough to read a key's
// default value the way a Windows program reads it with RegQueryValueEx.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavro::teamspeak {

// The default (unnamed) value of `key` ("Software\TeamSpeak 3 Client",
// single backslashes, letter case ignored as the registry ignores it) in the
// text of one registry file, when it is a string value: REG_SZ, REG_EXPAND_SZ
// as stored (variables not expanded) or REG_MULTI_SZ with its strings joined
// by line feeds; decoded to UTF-8, trailing NULs dropped. None when the key
// or its default value is missing or the value is of another type.
std::optional<std::string> wine_registry_default(std::string_view file_text, std::string_view key);

}  // namespace tavro::teamspeak
