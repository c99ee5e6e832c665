#include "launcher/service/token_stores.h"

#include <libsecret/secret.h>

#include <map>

#include "common/json/record.h"
#include "launcher/platform/files.h"

namespace tavro::service {

namespace fs = std::filesystem;

// ---- FileTokenStore ----

namespace {

using TokenMap = std::map<std::string, std::string>;

// A missing or unreadable file holds no tokens.
TokenMap read_tokens(const fs::path& file) {
  auto text = platform::read_file(file);
  if (!text) return {};
  return json::from_text<TokenMap>(*text).value_or(TokenMap{});
}

}  // namespace

FileTokenStore::FileTokenStore(fs::path file) : file_(std::move(file)) {}

std::optional<std::string> FileTokenStore::load(const std::string& base_url) {
  std::lock_guard guard(lock_);
  TokenMap tokens = read_tokens(file_);
  auto it = tokens.find(base_url);
  if (it == tokens.end()) return std::nullopt;
  return it->second;
}

Status FileTokenStore::store(const std::string& base_url, const std::string& token) {
  return change(base_url, token);
}

Status FileTokenStore::remove(const std::string& base_url) { return change(base_url, std::nullopt); }

Status FileTokenStore::change(const std::string& base_url, const std::optional<std::string>& token) {
  std::lock_guard guard(lock_);
  TokenMap tokens = read_tokens(file_);
  if (token) {
    tokens[base_url] = *token;
  } else if (tokens.erase(base_url) == 0) {
    return {};
  }
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  auto text = json::to_compact(tokens);
  if (!text) return text.error();
  return platform::replace_file(file_, fs::path(file_) += ".tmp", *text, platform::FileAccess::owner_only)
      .context("saving the sign-in in " + file_.string());
}

// ---- SecretTokenStore ----

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"gg.tavro.launcher.Token",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes the GError and gives its text.
Error secret_error(GError* err, const char* what) {
  std::string text = err && err->message ? err->message : what;
  if (err) g_error_free(err);
  return Error(text);
}

}  // namespace

bool SecretTokenStore::available() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) {
    if (err) g_error_free(err);
    return false;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  if (err) g_error_free(err);
  bool usable = collection != nullptr;
  if (collection) g_object_unref(collection);
  g_object_unref(service);
  return usable;
}

std::optional<std::string> SecretTokenStore::load(const std::string& base_url) {
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", kTokenService, "account",
                                              base_url.c_str(), nullptr);
  if (err) g_error_free(err);
  if (!secret) return std::nullopt;
  std::string token(secret);
  secret_password_free(secret);
  return token;
}

Status SecretTokenStore::store(const std::string& base_url, const std::string& token) {
  GError* err = nullptr;
  std::string label = std::string(kTokenService) + " sign-in for " + base_url;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(),
                                           nullptr, &err, "service", kTokenService, "account", base_url.c_str(),
                                           nullptr);
  if (!ok || err) return secret_error(err, "the keyring refused the sign-in");
  return {};
}

Status SecretTokenStore::remove(const std::string& base_url) {
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "service", kTokenService, "account", base_url.c_str(),
                             nullptr);
  if (err) return secret_error(err, "");
  return {};
}

// ---- SystemTokenStore ----

SystemTokenStore::SystemTokenStore(fs::path config_dir) : file_(config_dir / "tokens.json") {}

TokenStore& SystemTokenStore::chosen() {
  std::call_once(chosen_once_, [this] {
    if (SecretTokenStore::available()) secret_ = std::make_unique<SecretTokenStore>();
  });
  if (secret_) return *secret_;
  return file_;
}

std::optional<std::string> SystemTokenStore::load(const std::string& base_url) { return chosen().load(base_url); }

Status SystemTokenStore::store(const std::string& base_url, const std::string& token) {
  return chosen().store(base_url, token);
}

Status SystemTokenStore::remove(const std::string& base_url) {
  Status removed = chosen().remove(base_url);
  if (secret_) (void)file_.remove(base_url);
  return removed;
}

}  // namespace tavro::service
