#include "launcher/eden/editor_jobs.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text/encoding.h"
#include "common/text/text.h"
#include "launcher/core/log.h"
#include "launcher/eden/protocol.h"
#include "launcher/eden/zip.h"
#include "launcher/platform/files.h"
#include "launcher/service/rest.h"

namespace tavro::eden {

namespace fs = std::filesystem;

namespace {

Error system_error(const std::error_code& ec) { return Error(platform::os_error_text(ec.value())); }

bool answered_ok(const Json& answer) {
  if (!answer.is_object()) return false;
  auto ok = answer.find("ok");
  return ok != answer.end() && ok->is_boolean() && ok->get<bool>();
}

// The editor's own failure text, or `fallback` when it gave none.
std::string failure_text(const Json& answer, const char* fallback) {
  if (answer.is_object()) {
    auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) return error->get<std::string>();
  }
  return fallback;
}

// A member of the answer's "data" object, or null.
Json data_member(const Json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return nullptr;
  auto it = data->find(key);
  return it == data->end() ? Json() : *it;
}

std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

Result<Json> pull(EdenHost& host, EdenBridge& bridge, const EdenTimings& t) {
  Json saved = bridge.editor_request("save", Json::object(), t.save_timeout);
  if (!answered_ok(saved)) return Error(failure_text(saved, "the editor couldn't save"));
  if (Json flag = data_member(saved, "saved"); flag.is_boolean() && !flag.get<bool>())
    return Error(
        "the scenario has never been saved: Eden has opened its Save dialog, so ask the member to save it, then try "
        "again");
  std::this_thread::sleep_for(t.pull_pause);

  Json info = bridge.editor_request("info", Json::object(), t.save_timeout);
  if (!answered_ok(info)) return Error(failure_text(info, "the editor couldn't say which scenario is open"));
  const std::string scenario =
      text_or_empty(data_member(info, "mission")) + "." + text_or_empty(data_member(info, "world"));
  auto dirs = host.missions_dirs();
  auto folder =
      find_scenario_folder(dirs, local_game_path(text_or_empty(data_member(info, "path")), dirs).string(), scenario);
  if (!folder) return Error("couldn't find the scenario folder " + scenario + " in your missions folders");
  TAVRO_TRY(std::string archive, zip_scenario(*folder, scenario));
  Json data = Json::object();
  data["folder"] = scenario;
  data["zip"] = text::base64_encode(archive);
  return data;
}

Json answer_of(Result<Json> outcome) {
  if (!outcome) return eden_error_reply(outcome.error().to_string());
  return eden_ok_reply(std::move(*outcome));
}

bool has_review_object(const Json& args) {
  if (!args.is_object()) return false;
  auto review = args.find("review");
  return review != args.end() && review->is_object();
}

// A few threads for the editor jobs, started as jobs come, and a short
// queue in front of them. A service that hands out a job at every poll and
// holds every answer then costs a few threads and connections, not one of
// each per job.
class JobPool {
 public:
  JobPool(std::size_t threads, std::size_t waiting) : max_threads_(threads), max_in_hand_(threads + waiting) {}
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;
  // Drops the jobs still waiting; running ones end first.
  ~JobPool() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Waits until a job more can be taken on.
  void wait_for_room() {
    std::unique_lock lock(m_);
    changed_.wait(lock, [&] { return in_hand_ < max_in_hand_; });
  }

  // Queues the job; it runs on a thread of the pool, or here when none can
  // be had at all.
  void submit(std::function<void()> job) {
    std::unique_lock lock(m_);
    waiting_.push_back(std::move(job));
    ++in_hand_;
    if (waiting_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) run_next(lock);
      }
    }
    lock.unlock();
    changed_.notify_all();
  }

 private:
  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      --idle_;
      if (stopping_) return;
      run_next(lock);
      changed_.notify_all();
    }
  }

  // Runs the job that has waited longest, the lock let go meanwhile.
  void run_next(std::unique_lock<std::mutex>& lock) {
    auto job = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    core::guard_thread("editor job", job);
    lock.lock();
    --in_hand_;
  }

  const std::size_t max_threads_;
  const std::size_t max_in_hand_;
  std::mutex m_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> waiting_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t in_hand_ = 0;  // waiting or running
  bool stopping_ = false;
};

}  // namespace

Pause sleeping_pause() {
  return [](milliseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
}

Json handle_eden_command(EdenHost& host, EdenBridge& bridge, std::string_view cmd, const Json& args,
                         const EdenTimings& timings) {
  const bool tools = host.tools_enabled();
  const bool install = cmd == "install" && (tools || has_review_object(args));
  if (tools && cmd == "pull") return answer_of(pull(host, bridge, timings));
  if (install) return answer_of(install_draft(host, args));
  if (tools || cmd == "review_data") return bridge.editor_request(cmd, args, timings.forward_timeout);
  return eden_error_reply(kToolsOffText);
}

std::pair<fs::path, std::optional<fs::file_time_type>> mission_sqm_mtime(fs::path folder) {
  std::error_code ec;
  auto time = fs::last_write_time(folder / "mission.sqm", ec);
  if (ec) return {std::move(folder), std::nullopt};
  return {std::move(folder), time};
}

std::optional<fs::path> find_scenario_folder(const std::vector<fs::path>& missions_dirs, std::string_view editor_path,
                                             const std::string& scenario) {
  while (!editor_path.empty() && (editor_path.back() == '\\' || editor_path.back() == '/'))
    editor_path.remove_suffix(1);
  // Only a full path counts: a relative one would name a folder of the
  // launcher's own working folder.
  fs::path own(editor_path);
  if (own.is_absolute() && platform::is_existing_file(own / "mission.sqm")) return own;

  std::optional<std::pair<fs::path, std::optional<fs::file_time_type>>> best;
  for (const auto& dir : missions_dirs) {
    fs::path candidate = dir / scenario;
    if (!platform::is_existing_file(candidate / "mission.sqm")) continue;
    auto timed = mission_sqm_mtime(std::move(candidate));
    bool better = !best || (timed.second && (!best->second || *timed.second >= *best->second)) ||
                  (!timed.second && !best->second);
    if (better) best = std::move(timed);
  }
  if (!best) return std::nullopt;
  return best->first;
}

fs::path local_game_path(std::string_view game_path, const std::vector<fs::path>& missions_dirs) {
  if (!game_path.empty() && game_path.front() == '/') return fs::path(game_path);
  const bool drive = game_path.size() >= 3 && std::isalpha(static_cast<unsigned char>(game_path[0])) &&
                     game_path[1] == ':' && (game_path[2] == '\\' || game_path[2] == '/');
  if (!drive) return {};
  std::string rest(game_path.substr(3));
  for (char& c : rest)
    if (c == '\\') c = '/';
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(game_path[0])));
  // The Wine prefix holds a link per drive letter in "dosdevices".
  for (const auto& dir : missions_dirs) {
    for (fs::path p = dir; p.has_relative_path(); p = p.parent_path()) {
      if (platform::is_existing_dir(p / "dosdevices")) return p / "dosdevices" / (std::string(1, letter) + ":") / rest;
    }
  }
  if (letter == 'z') return fs::path("/") / rest;
  return {};
}

Result<std::string> zip_scenario(const fs::path& folder, const std::string& scenario, std::uint64_t limit) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return system_error(ec);
  auto too_large = [&] { return Error("the scenario folder is larger than " + std::to_string(limit >> 20) + " MB"); };

  ZipWriter zip;
  std::uint64_t total = 0;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) return system_error(ec);
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return system_error(ec);
      auto kind = it->symlink_status(ec);
      if (ec) return system_error(ec);
      fs::path source = it->path();
      std::uint64_t size = 0;
      if (fs::is_directory(kind)) {
        stack.push_back(source);
        continue;
      }
      if (fs::is_symlink(kind)) {
        // Followed only to a file inside the scenario folder.
        std::error_code link_ec;
        fs::path target = fs::canonical(source, link_ec);
        if (link_ec || !fs::is_regular_file(target, link_ec) || link_ec) continue;
        fs::path inside = target.lexically_relative(root);
        if (inside.empty() || *inside.begin() == "..") continue;
        size = fs::file_size(target, link_ec);
        if (link_ec) return system_error(link_ec);
        source = target;
      } else if (fs::is_regular_file(kind)) {
        size = it->file_size(ec);
        if (ec) return system_error(ec);
      } else {
        continue;  // pipes, sockets and devices are no scenario files
      }
      if (size > limit - total) return too_large();
      total += size;
      std::string relative = it->path().lexically_relative(folder).generic_string();
      for (char& c : relative)
        if (c == '\\') c = '/';
      TAVRO_TRY(std::string data, platform::read_file(source));
      if (data.size() > size) {  // grew since it was listed
        if (data.size() - size > limit - total) return too_large();
        total += data.size() - size;
      }
      TAVRO_CHECK(zip.add(text::utf8_lossy(scenario + "/" + relative), std::move(data)));
    }
    if (ec) return system_error(ec);
  }
  return zip.finish();
}

Result<service::OpenReply> post_json(const service::ApiClient& api, std::string path, const Json& body,
                                     milliseconds timeout) {
  service::Endpoint endpoint{.method = "POST", .path = std::move(path), .reply_limit = service::kRecordReply};
  endpoint.body = compact_json(body);
  endpoint.content_type = "application/json";
  endpoint.timeout = timeout;
  return service::send_raw(api, std::move(endpoint));
}

void eden_result_poster(const service::ApiClient& api, const Json& job, EdenHost& host, EdenBridge& bridge,
                        const EdenTimings& timings) {
  auto text_member = [&](const char* key) {
    if (!job.is_object()) return std::string();
    auto it = job.find(key);
    return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Json args = nullptr;
  if (job.is_object())
    if (auto it = job.find("args"); it != job.end()) args = *it;
  Json body = Json::object();
  body["id"] = text_member("id");
  body["response"] = handle_eden_command(host, bridge, text_member("cmd"), args, timings);
  // Nothing more to do with the outcome: the service either has the answer or not.
  (void)post_json(api, "/eden/result", body, timings.result_timeout);
}

namespace {

// Only an object with a text "cmd" is a job (an "id" that is missing or no
// text is read as the empty id); any other answer ("{}", "null", "[]"...) is
// a service or a proxy saying "nothing".
bool is_job(const Json& job) {
  if (!job.is_object()) return false;
  auto cmd = job.find("cmd");
  return cmd != job.end() && cmd->is_string();
}

}  // namespace

void eden_poll_loop(std::shared_ptr<EdenHost> host, std::shared_ptr<EdenBridge> bridge, EdenTimings timings,
                    Pause pause, const SteadyNow& now) {
  JobPool jobs(kJobThreads, kJobsWaiting);
  // Waits out the rest of `interval` after a poll sent at `sent`: a poll
  // the service held that long is followed at once. False ends the loop.
  auto pace = [&](std::chrono::steady_clock::time_point sent, milliseconds interval) {
    const auto took = now() - sent;
    return took >= interval || pause(std::chrono::ceil<milliseconds>(interval - took));
  };
  for (;;) {
    // No poll while the jobs in hand are all the launcher takes on: the
    // service keeps the next one until there is room.
    jobs.wait_for_room();
    auto api = host->client();
    if (!api) {
      if (!pause(timings.idle)) return;
      continue;
    }
    Json body = Json::object();
    auto game = bridge->bridge_state();
    body["game"] = game ? std::move(*game) : Json();
    body["tools"] = host->tools_enabled();
    const auto sent = now();
    auto reply = post_json(*api, "/eden/poll", body, timings.poll_timeout);
    if (reply && reply->status() == 204) {
      if (!pace(sent, timings.poll_interval)) return;
      continue;
    }
    if (reply && reply->status() == 200) {
      // A body that is no JSON, too large to be read, or no job backs off
      // like any other failure.
      auto text = reply->read_all();
      std::optional<Json> job = text ? read_json_text(*text) : std::nullopt;
      if (job && is_job(*job)) {
        jobs.submit([api = *api, job = std::move(*job), host, bridge, timings] {
          eden_result_poster(api, job, *host, *bridge, timings);
        });
        // Jobs that come one after another still leave a short floor
        // between polls.
        if (!pace(sent, timings.job_poll_interval)) return;
        continue;
      }
    }
    if (!pause(timings.backoff)) return;
  }
}

}  // namespace tavro::eden
