// One launcher per user: the first start listens on a Unix domain socket in
// a private folder of $XDG_RUNTIME_DIR; a later start hands its arguments and
// working folder to it and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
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

// The listening side of the first start.
class InstanceServer {
 public:
  InstanceServer(int fd, std::filesystem::path socket_path);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Starts accepting hand-overs; `on_handover` runs on the accepting thread.
  void serve(std::function<void(Handover)> on_handover);

 private:
  void accept_loop(const std::function<void(Handover)>& on_handover);

  int fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::thread thread_;
};

struct InstanceClaim {
  // Set for the first start; empty when the arguments went to a running one.
  std::unique_ptr<InstanceServer> server;
  bool handed_over() const { return !server; }
};

// Becomes the first start in `dir`, taking over a socket left by a process
// that died, or hands `own` to the running one. Fails when `dir` is not a
// folder private to this user or the running start does not answer.
Result<InstanceClaim> claim_instance(const std::filesystem::path& dir, const Handover& own);

}  // namespace tavro::shell
