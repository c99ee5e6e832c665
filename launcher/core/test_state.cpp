/*
 * Builds the fixtures that launcher tests share: a log whose new lines can be read back, an
 * AppState with scripted dependencies, and a way to call one command and get its answer. The log
 * belongs to the process, so LogCapture notes the file's length when it is made and later reads
 * only what follows.
 */
#include "launcher/core/test_state.h"

#include <fstream>
#include <sstream>

#include "launcher/core/log.h"

namespace tavro::core::test {

const std::filesystem::path& test_log_file() {
  // The static starts the log on the first call only; later calls just return the path.
  static const std::filesystem::path file = [] {
    auto config = tavro::test::test_root() / "log-config";
    init_logging(config);
    return config / "logs" / "launcher.log";
  }();
  return file;
}

LogCapture::LogCapture() {
  std::error_code ec;
  mark_ = std::filesystem::file_size(test_log_file(), ec);
}

std::string LogCapture::since_mark() const {
  std::string all = tavro::test::read_file(test_log_file());
  // The size check keeps substr from throwing when the file is shorter than the mark.
  return all.size() > mark_ ? all.substr(mark_) : std::string();
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(since_mark());
  for (std::string l; std::getline(in, l);) {
    // Drops the first 20 characters, so the text starts at the level, which the check below relies
    // on.
    l = l.size() > 20 ? l.substr(20) : l;
    // The count of a line written before the mark (an earlier test's), which
    // the log writes only once another line comes.
    if (out.empty() && l.starts_with("INFO  (the line before came ")) continue;
    out.push_back(std::move(l));
  }
  return out;
}

TestState::TestState(Settings initial) {
  auto path = dir.path() / "config" / "settings.json";
  state = std::make_shared<AppState>(app, path, LoadedSettings{std::move(initial), false}, nullptr, deps());
}

// The closures hold this fixture's address, so it must outlive every state built from them.
AppDeps TestState::deps() {
  AppDeps d;
  d.tokens = tokens;
  d.http_client = [] { return Result<std::shared_ptr<service::HttpClient>>(std::shared_ptr<service::HttpClient>()); };
  d.get_servers = [this](const service::ApiClient&) {
    ++server_requests;
    return servers_reply;
  };
  d.open = [this](const std::string& target) -> Status {
    opened.push_back(target);
    return {};
  };
  d.steam_workshop_dirs = [] { return std::vector<std::filesystem::path>{}; };
  d.now = [this] { return now; };
  return d;
}

std::pair<bool, std::string> call(const CommandTable& table, AppState& state, const std::string& name,
                                  const std::string& args) {
  InlineExecutor exec;
  std::pair<bool, std::string> out{false, "<no answer>"};
  int answers = 0;
  bool handled = invoke_handler(table, state, exec, Call{name, args}, [&](bool ok, std::string json) {
    ++answers;
    out = {ok, std::move(json)};
  });
  if (!handled) return {false, command_not_found(name)};
  // The inline executor has already run the job, so zero or two answers show up here.
  if (answers != 1) out.second = "<answered " + std::to_string(answers) + " times>";
  return out;
}

}  // namespace tavro::core::test
