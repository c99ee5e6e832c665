// The review store "eden-reviews.json": for each scenario folder installed
// for a guided review, the review record that came with it. Written whole
// through a temporary file under one lock, so concurrent saves lose nothing
// and a reader never sees a half-written store.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "launcher/eden/eden_bridge.h"
#include "launcher/eden/host.h"

namespace tavro::eden {

using ReviewMap = std::map<std::string, Json>;

// The store's text as a map; empty when it is not exactly one JSON object.
ReviewMap parse_review_store(std::string_view text);

// The whole store; empty when the file is missing or unusable.
ReviewMap load_reviews(EdenHost& host);

// Sets the folder's record, or removes it without one; writes the file only
// when that changes it.
Status save_review(EdenHost& host, const std::string& folder, std::optional<Json> review);

}  // namespace tavro::eden
