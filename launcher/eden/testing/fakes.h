// Stand-ins for the Eden workers' two collaborators: an editor that answers
// from a script (no sockets), and a host with fixed folders and a client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/eden/eden_bridge.h"
#include "launcher/eden/host.h"
#include "launcher/eden/protocol.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tavro::eden::test {

inline constexpr auto kGuard = tavro::test::kWaitGuard;
using tavro::test::wait_until;

// Writes a whole file, its folders created.
void write_file(const std::filesystem::path& path, std::string_view bytes);
using tavro::test::read_file;

struct EditorCall {
  std::string cmd;
  Json args;
  std::chrono::milliseconds timeout;
};

class FakeEditor : public EdenBridge {
 public:
  // Answers a command; unset: the not-connected answer.
  std::function<Json(const std::string& cmd, const Json& args)> script;
  void set_state(std::optional<Json> state);

  std::optional<Json> bridge_state() override;
  std::uint16_t port() const override { return 4711; }
  std::string token() const override { return "token"; }
  Json editor_request(std::string_view cmd, const Json& args, std::chrono::milliseconds timeout) override;
  void set_review_sender(PushSender sender) override;

  std::vector<EditorCall> calls();
  // Waits until `n` requests came in; all of them.
  std::vector<EditorCall> wait_for_calls(std::size_t n);
  void push(Json message);  // as a connection would

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<EditorCall> calls_;
  std::optional<Json> state_;
  PushSender sender_;
};

// An answer of the editor addon.
Json ok(Json data);
Json failed(const std::string& error);

class FakeHost : public EdenHost {
 public:
  std::optional<service::ApiClient> api;
  bool tools = true;
  std::vector<std::filesystem::path> dirs;
  std::filesystem::path config;  // backups and the review store live here

  std::optional<service::ApiClient> client() override { return api; }
  bool tools_enabled() override { return tools; }
  std::vector<std::filesystem::path> missions_dirs() override { return dirs; }
  std::filesystem::path backups_dir() override { return config / "eden-backups"; }
  std::filesystem::path reviews_path() override { return config / "eden-reviews.json"; }
};

// Parses JSON text in tests (fails the test on bad text).
Json j(std::string_view text);

}  // namespace tavro::eden::test
