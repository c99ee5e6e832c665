// One launcher per user: the first start listens on a Unix domain socket in
// a private folder of $XDG_RUNTIME_DIR; a later start hands its arguments and
// working folder to it and ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json/record.h"
#include "common/result.h"

namespace tavro::shell {

struct Handover {
  std::vector<std::string> args;  // the executable first
  std::string cwd;
};
constexpr auto json_fields(const Handover*) {
  using namespace json;
  return fields(required("args", &Handover::args), required("cwd", &Handover::cwd));
}

// $XDG_RUNTIME_DIR/gg.tavro.launcher, or a per-user folder in /tmp when the
// session has no runtime folder.
std::filesystem::path instance_dir();

struct ServeOptions {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // How long a peer has, from when it was taken, to send its hand-over.
  std::chrono::milliseconds peer_timeout{5000};
};

// The listening side of the first start.
class InstanceServer {
 public:
  InstanceServer(int fd, std::filesystem::path socket_path);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Starts accepting hand-overs; `on_handover` runs on the accepting thread.
  // Peers are served side by side, each against its own deadline, so idle
  // ones never keep the one that speaks waiting.
  void serve(std::function<void(Handover)> on_handover, ServeOptions options = {});

 private:
  void accept_loop(const std::function<void(Handover)>& on_handover, const ServeOptions& options);

  int fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::thread thread_;
};

struct InstanceClaim {
  // Set for the first start; empty when another start runs.
  std::unique_ptr<InstanceServer> server;
  // Another start listens but didn't take the hand-over in time (it is
  // stuck): this start ends all the same, so two launchers never run at once.
  std::optional<Error> unanswered;
  bool handed_over() const { return !server && !unanswered; }
};

// Becomes the first start in `dir`, taking over a socket left by a process
// that died, or hands `own` to the running one, which has `answer_timeout`
// to acknowledge it. Fails when `dir` is not a folder private to this user.
Result<InstanceClaim> claim_instance(const std::filesystem::path& dir, const Handover& own,
                                     std::chrono::milliseconds answer_timeout = std::chrono::seconds(5));

}  // namespace tavro::shell
