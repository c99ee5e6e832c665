/*
 * Lower-cases UTF-8 through ICU, repairing ill-formed input before the conversion to UTF-16 and
 * back.
 */
#include "common/text/unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/text/text.h"

namespace tavro::text {

std::string unicode_lower(std::string_view s) {
  std::string valid = utf8_lossy(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tavro::text
