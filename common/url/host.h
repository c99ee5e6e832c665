// Host parsing for addresses: domains (through IDNA), IPv4 in every number
// form, IPv6 in brackets, and the opaque hosts of schemes like tavro:.
#pragma once

#include <string_view>

#include "common/result.h"
#include "common/url/url.h"

namespace tavro::url::detail {

// `opaque` is set for schemes other than http, https, ws, wss, ftp and file.
Result<Host> parse_host(std::u32string_view input, bool opaque);

}  // namespace tavro::url::detail
