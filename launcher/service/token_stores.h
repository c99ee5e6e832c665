// Where the sign-in tokens live on this machine: the desktop's keyring through
// the Secret Service (libsecret) when one answers, else a private file in the
// configuration folder. One token per community address; a token is never
// written to the log.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "launcher/service/token_store.h"

namespace tavro::service {

// The keyring entry of a community: service "Tavro Launcher", account the
// address exactly as the settings hold it.
inline constexpr const char* kTokenService = "Tavro Launcher";

// "tokens.json" in the configuration folder: a JSON object from address to
// token, mode 0600, replaced whole on every change.
class FileTokenStore : public TokenStore {
 public:
  explicit FileTokenStore(std::filesystem::path file);
  std::optional<std::string> load(const std::string& base_url) override;
  Status store(const std::string& base_url, const std::string& token) override;
  Status remove(const std::string& base_url) override;

 private:
  Status change(const std::string& base_url, const std::optional<std::string>& token);
  std::filesystem::path file_;
  std::mutex lock_;
};

// The Secret Service's default collection.
class SecretTokenStore : public TokenStore {
 public:
  // Whether a Secret Service answers on the session bus and has a default
  // collection to keep tokens in.
  static bool available();
  std::optional<std::string> load(const std::string& base_url) override;
  Status store(const std::string& base_url, const std::string& token) override;
  Status remove(const std::string& base_url) override;
};

// Chooses on first use: the keyring when available(), else the file. Removing
// clears both, so no token outlives a sign-out in a file from an earlier run.
class SystemTokenStore : public TokenStore {
 public:
  explicit SystemTokenStore(std::filesystem::path config_dir);
  std::optional<std::string> load(const std::string& base_url) override;
  Status store(const std::string& base_url, const std::string& token) override;
  Status remove(const std::string& base_url) override;

 private:
  TokenStore& chosen();
  FileTokenStore file_;
  std::once_flag chosen_once_;
  std::unique_ptr<SecretTokenStore> secret_;
};

}  // namespace tavro::service
