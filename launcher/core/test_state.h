// Shared test fixtures of the launcher core: a real AppState over a temp
// configuration folder, with a recording shell, an in-memory token store and
// a scripted server list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "launcher/core/app_state.h"
#include "launcher/core/dispatcher.h"
#include "tests/support/temp_dir.h"

namespace tavro::core::test {

class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard g(lock);
    events.emplace_back(std::string(event), std::move(payload));
    emitted.notify_all();
  }
  void show_main_window() override {
    std::lock_guard g(lock);
    ++shown;
  }
  void exit(int exit_code) override {
    std::lock_guard g(lock);
    exits.push_back(exit_code);
  }
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard g(lock);
    return std::exchange(events, {});
  }
  // Takes the events once there are `n` of them, or what came within 10 s.
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t n) {
    std::unique_lock g(lock);
    emitted.wait_for(g, std::chrono::seconds(10), [&] { return events.size() >= n; });
    return std::exchange(events, {});
  }
  std::mutex lock;
  std::condition_variable emitted;
  std::vector<std::pair<std::string, std::string>> events;
  int shown = 0;
  std::vector<int> exits;
};

class MemoryTokens : public service::TokenStore {
 public:
  std::optional<std::string> load(const std::string& url) override {
    std::lock_guard g(lock);
    ++loads;
    auto it = tokens.find(url);
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }
  Status store(const std::string& url, const std::string& token) override {
    std::lock_guard g(lock);
    tokens[url] = token;
    return {};
  }
  Status remove(const std::string& url) override {
    std::lock_guard g(lock);
    removed.push_back(url);
    tokens.erase(url);
    return {};
  }
  std::mutex lock;
  std::map<std::string, std::string> tokens;
  std::vector<std::string> removed;
  int loads = 0;
};

// Starts the process-wide log in a temp folder once and reads what was
// written after a mark.
class LogCapture {
 public:
  LogCapture();
  std::string since_mark() const;  // the text written since construction
  std::vector<std::string> lines() const;

 private:
  std::uintmax_t mark_ = 0;
};
const std::filesystem::path& test_log_file();

struct TestState {
  explicit TestState(Settings initial = {});
  AppDeps deps();  // rebuilt per call; everything records into this fixture

  tavro::test::TempDir dir;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<MemoryTokens> tokens = std::make_shared<MemoryTokens>();
  std::chrono::steady_clock::time_point now{};
  int server_requests = 0;
  Result<service::ServersResp> servers_reply = service::ServersResp{};
  std::vector<std::string> opened;
  std::shared_ptr<AppState> state;
};

// Runs async jobs at once on the calling thread.
class InlineExecutor : public Executor {
 public:
  void run_blocking(std::function<void()> job) override { job(); }
};

// Calls a command through the dispatcher and gives (ok, json).
std::pair<bool, std::string> call(const CommandTable& table, AppState& state, const std::string& name,
                                  const std::string& args = "{}");

}  // namespace tavro::core::test
