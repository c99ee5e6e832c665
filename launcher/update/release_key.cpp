// The release public key, set when the launcher is configured
// (-DTAVRO_RELEASE_KEY=<44 characters of base64>); empty by default.
#include "launcher/update/signature.h"

#ifndef TAVRO_RELEASE_KEY
#define TAVRO_RELEASE_KEY ""
#endif

namespace tavro::update {

std::string_view built_in_release_key() { return TAVRO_RELEASE_KEY; }

}  // namespace tavro::update
