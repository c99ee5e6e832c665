/*
 * Keeps review records by folder in one JSON file. A save reads the whole file into a map, changes
 * one entry and writes everything back, all under one process-wide lock; loading takes no lock and
 * treats a file it can't use as an empty map.
 */
#include "launcher/eden/review_store.h"

#include <mutex>

#include "launcher/eden/protocol.h"
#include "launcher/platform/files.h"

namespace tavro::eden {

namespace fs = std::filesystem;

namespace {

std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

ReviewMap parse_review_store(std::string_view text) {
  ReviewMap out;
  auto value = read_json_text(text);
  if (!value || !value->is_object()) return out;
  for (auto& [key, record] : value->items()) out.emplace(key, record);
  return out;
}

ReviewMap load_reviews(EdenHost& host) {
  auto text = platform::read_file(host.reviews_path());
  if (!text) return {};
  return parse_review_store(*text);
}

Status save_review(EdenHost& host, const std::string& folder, std::optional<Json> review) {
  // Taken before the load: two saves that started from the same old map would each write it back
  // without the other's record.
  std::lock_guard lock(store_lock());
  ReviewMap reviews = load_reviews(host);
  if (review) {
    Json record = sorted_json(*review);
    auto it = reviews.find(folder);
    if (it != reviews.end() && sorted_json(it->second) == record) return {};
    reviews[folder] = std::move(record);
  } else if (reviews.erase(folder) == 0) {
    // Nothing to remove: the file stays untouched, even one that can't be parsed.
    return {};
  }

  const fs::path path = host.reviews_path();
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return Error(platform::os_error_text(ec.value()));
  Json store = Json::object();
  for (auto& [key, record] : reviews) store[key] = std::move(record);
  fs::path temp = path;
  temp += ".tmp";
  if (auto written = platform::replace_file(path, temp, pretty_json(store)); !written) {
    // Passing ec keeps remove from throwing; the error returned is still the write's.
    fs::remove(temp, ec);
    return Error("writing " + path.string(), written.error());
  }
  return {};
}

}  // namespace tavro::eden
