/*
 * Keeps sign-in tokens in a JSON file or in the desktop's keyring, and picks between the two.
 * Every change to the file goes through one path: read it afresh under the lock, alter one entry,
 * and replace the whole file, carrying along entries that weren't understood. What can't be read
 * at all is never overwritten, and what can't be parsed is copied aside first. The system store
 * asks for the keyring once, on first use, and sends every later call to the same store.
 */
#include "launcher/service/token_stores.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "common/json/record.h"
#include "launcher/core/log.h"
#include "launcher/platform/files.h"

namespace tavro::service {

namespace fs = std::filesystem;

// ---- FileTokenStore ----

namespace {

// One entry of tokens.json: a token, or what this launcher doesn't read
// (a newer launcher's record, a hand edit), kept as its JSON text.
struct Entry {
  bool token = false;
  std::string text;  // the token, or the entry's JSON text
};

// The file as read: its entries when it is a JSON object. `broken` when it
// is anything else (cut short, not JSON, no object), with its bytes;
// `unreadable` when it stands there but its bytes couldn't be read.
struct TokenFile {
  std::map<std::string, Entry> entries;
  std::optional<std::string> broken;
  std::optional<Error> unreadable;
};

// A missing or empty file gives no entries and neither flag, so the next sign-in simply starts a
// new file.
TokenFile read_tokens(const fs::path& file) {
  TokenFile out;
  auto text = platform::read_file(file);
  if (!text) {
    // Only a file whose bytes couldn't be read holds anything to lose.
    struct stat st {};
    // A regular file that stat sees but that couldn't be read counts as unreadable, and so does a
    // path stat fails on for another reason than absence, such as a parent that is no folder.
    if (::stat(file.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno != ENOENT) out.unreadable = text.error();
    return out;
  }
  if (text->empty()) return out;
  // Entry by entry: one of another shape is kept as it stands, and the
  // others stay readable.
  json::Reader reader(*text);
  json::Reader::Scope scope;
  bool whole = reader.begin_object(scope);
  for (bool more = true; whole;) {
    std::string key;
    if (!(whole = reader.member(scope, key, more)) || !more) break;
    reader.next();
    // The offset is taken once the reader stands at the value, so the text cut out below starts
    // with the value itself and not with the space before it.
    const std::size_t from = reader.offset();
    json::Value value;
    if (!(whole = reader.value(value))) break;
    out.entries[key] = value.is_string() ? Entry{true, value.as_string()}
                                         : Entry{false, text->substr(from, reader.offset() - from)};
  }
  // One failure drops the entries already read too: a file cut short after its first token counts
  // as broken as a whole.
  if (!whole || !reader.finish()) {
    out.entries.clear();
    out.broken = std::move(*text);
  }
  return out;
}

// The map's order makes the output sorted by address. Keys and tokens are escaped as JSON, while
// an entry that wasn't understood is written back byte for byte.
Result<std::string> write_tokens(const std::map<std::string, Entry>& entries) {
  std::string out = "{";
  for (const auto& [key, entry] : entries) {
    if (out.size() > 1) out += ',';
    TAVRO_TRY(std::string name, json::dump_compact(json::Out(key)));
    out += name + ':';
    if (entry.token) {
      TAVRO_TRY(std::string token, json::dump_compact(json::Out(entry.text)));
      out += token;
    } else {
      out += entry.text;
    }
  }
  return out + "}";
}

}  // namespace

FileTokenStore::FileTokenStore(fs::path file) : file_(std::move(file)) {}

std::optional<std::string> FileTokenStore::load(const std::string& base_url) {
  std::lock_guard guard(lock_);
  TokenFile tokens = read_tokens(file_);
  auto it = tokens.entries.find(base_url);
  // An entry that isn't a JSON string counts as no token, though it stays in the file.
  if (it == tokens.entries.end() || !it->second.token) return std::nullopt;
  return it->second.text;
}

Status FileTokenStore::store(const std::string& base_url, const std::string& token) {
  return change(base_url, token);
}

Status FileTokenStore::remove(const std::string& base_url) { return change(base_url, std::nullopt); }

// No token means removal. The lock spans reading and writing, so two changes through this object
// can't lose each other's entry.
Status FileTokenStore::change(const std::string& base_url, const std::optional<std::string>& token) {
  const std::string saving = "saving the sign-in in " + file_.string();
  std::lock_guard guard(lock_);
  TokenFile tokens = read_tokens(file_);
  // Other communities' sign-ins may be in it: it is never replaced unread.
  if (tokens.unreadable) return tokens.unreadable->context("couldn't read " + file_.string()).context(saving);
  if (token) {
    tokens.entries[base_url] = Entry{true, *token};
  } else if (tokens.entries.erase(base_url) == 0) {
    // Nothing to remove, so the file is neither created nor rewritten.
    return {};
  }
  if (tokens.broken) {
    // Kept aside like a broken settings file before anything replaces it.
    auto kept = platform::keep_broken_copy(file_, *tokens.broken);
    // Without the copy the change stops here, since replacing the file would destroy the only copy
    // of its bytes.
    if (!kept) return kept.error().context("couldn't set aside " + file_.string() + ", which the launcher couldn't read")
                   .context(saving);
    if (kept->made) core::log_warn_line("tokens.json couldn't be read; the old file is kept as " + kept->path.string());
  }
  std::error_code ec;
  // The error is dropped on purpose of order: if the folder is still missing, replace_file fails
  // and its error is the one returned.
  fs::create_directories(file_.parent_path(), ec);
  auto text = write_tokens(tokens.entries);
  if (!text) return text.error();
  return platform::replace_file(file_, fs::path(file_) += ".tmp", *text, platform::FileAccess::owner_only)
      .context(saving);
}

// ---- SecretTokenStore ----

namespace {

const SecretSchema* schema() {
  // The service and account pair identifies an entry. The null name ends the attribute list, and
  // the schema is static because each call gets a pointer to it.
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
  // `what` steps in when the call failed without leaving an error. The message is copied before
  // the GError that owns it is freed.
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
  // The first call left `err` null when it succeeded, so it could be passed again. A null
  // collection without an error means there is no default one.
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
  // Null stands both for no entry and for a failed lookup; either way there is no token.
  if (!secret) return std::nullopt;
  // Copied first, because secret_password_free wipes and releases libsecret's buffer.
  std::string token(secret);
  secret_password_free(secret);
  return token;
}

Status SecretTokenStore::store(const std::string& base_url, const std::string& token) {
  GError* err = nullptr;
  std::string label = std::string(kTokenService) + " sign-in for " + base_url;
  // Storing again under the same service and account updates the existing entry.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), token.c_str(),
                                           nullptr, &err, "service", kTokenService, "account", base_url.c_str(),
                                           nullptr);
  if (!ok || err) return secret_error(err, "the keyring refused the sign-in");
  return {};
}

Status SecretTokenStore::remove(const std::string& base_url) {
  GError* err = nullptr;
  // The result is left unused: false without an error only says that nothing matched, which counts
  // as removed.
  secret_password_clear_sync(schema(), nullptr, &err, "service", kTokenService, "account", base_url.c_str(),
                             nullptr);
  if (err) return secret_error(err, "");
  return {};
}

// ---- SystemTokenStore ----

SystemTokenStore::SystemTokenStore(fs::path config_dir) : file_(config_dir / "tokens.json") {}

TokenStore& SystemTokenStore::chosen() {
  // The choice holds for the life of this object, also across threads: a keyring that appears
  // later isn't picked up.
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
  // chosen() has to run before this test, since it sets `secret_`. When the file is the chosen
  // store it was already cleared above. Only the chosen store's result is returned.
  if (secret_) (void)file_.remove(base_url);
  return removed;
}

}  // namespace tavro::service
