#include "launcher/eden/review_relay.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "launcher/core/log.h"
#include "launcher/core/threads.h"
#include "launcher/eden/protocol.h"
#include "launcher/eden/review_store.h"

namespace tavro::eden {

namespace {

std::string folder_of(const Json& message) {
  auto data = message.find("data");
  if (data == message.end() || !data->is_object()) return {};
  auto folder = data->find("folder");
  return folder != data->end() && folder->is_string() ? folder->get<std::string>() : std::string();
}

Json copy_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// `value` with "linked" true; a value that is no object becomes one: the
// editor always gets an object it can read "linked" from.
Json linked(Json value) {
  if (!value.is_object()) value = Json::object();
  value["linked"] = true;
  return value;
}

std::string title_of(const Json& review) {
  Json title = copy_member(review, "title");
  return title.is_string() ? title.get<std::string>() : std::string("the mission");
}

// The folder of the scenario open in the editor, named from the editor's
// hello as a pull names it ("mission", a point, "world"); none while no
// editor is connected or it names no scenario.
std::optional<std::string> open_folder(EdenBridge& bridge) {
  auto game = bridge.bridge_state();
  if (!game || !game->is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = game->find(key);
    return it != game->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string mission = text("mission");
  if (mission.empty()) return std::nullopt;
  return mission + "." + text("world");
}

// Push messages wait here for a few threads that handle them, so a client
// that floods the bridge with pushes costs a few threads, not one per push.
// The queue is short: a push of the same kind for the same scenario folder
// as one still waiting takes that one's place (the newer ask), and when it
// is full the push that has waited longest is dropped, but never one for
// the scenario open in the editor: pushes for other folders, however many,
// do not crowd out the player's own. Pushing never blocks.
class ReviewQueue : public std::enable_shared_from_this<ReviewQueue> {
 public:
  ReviewQueue(std::shared_ptr<EdenHost> host, std::shared_ptr<EdenBridge> bridge, EdenTimings timings)
      : host_(std::move(host)), bridge_(std::move(bridge)), timings_(timings) {}

  // The first thread, made now: a push always finds one. When the system
  // can't make it, the first push tries again.
  void start() {
    std::lock_guard lock(m_);
    if (auto added = add_thread(); !added)
      core::log_error_line("couldn't start the thread 'review relay': " + added.error().to_string());
  }

  void push(Json message) {
    // Only the two kinds do anything; the rest never takes a place.
    if (!message.is_object()) return;
    auto kind = message.find("push");
    if (kind == message.end() || !kind->is_string()) return;
    if (*kind != "review_checks" && *kind != "review_report") return;
    Waiting item{kind->get<std::string>(), folder_of(message), std::move(message)};
    std::lock_guard lock(m_);
    auto same = std::find_if(waiting_.begin(), waiting_.end(),
                             [&](const Waiting& w) { return w.kind == item.kind && w.folder == item.folder; });
    if (same != waiting_.end()) {
      *same = std::move(item);
    } else {
      if (waiting_.size() >= kReviewsWaiting) drop_one();
      waiting_.push_back(std::move(item));
    }
    // A thread the system can't make leaves the push to the threads there
    // are, in turn (or to the next push's try, when there are none).
    if (waiting_.size() > idle_ && threads_ < kReviewThreads) (void)add_thread();
    cv_.notify_one();
  }

 private:
  struct Waiting {
    std::string kind;
    std::string folder;
    Json message;
  };

  // Makes room: the push that has waited longest goes, unless it is for
  // the open scenario (of which at most one push of each kind waits). The
  // bridge's locks are taken after the queue's, never the other way.
  void drop_one() {
    const auto open = open_folder(*bridge_);
    auto other = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const Waiting& w) { return !open || w.folder != *open; });
    waiting_.erase(other != waiting_.end() ? other : waiting_.begin());
  }

  Status add_thread() {
    TAVRO_CHECK(core::start_detached("review relay", [self = shared_from_this()] {
      core::guard_thread("review relay", [&] { self->work(); });
      // Only a crash ends a thread: the next push may start another.
      std::lock_guard lock(self->m_);
      --self->threads_;
    }));
    ++threads_;
    return {};
  }

  void work() {
    for (;;) {
      Json message;
      {
        std::unique_lock lock(m_);
        ++idle_;
        cv_.wait(lock, [&] { return !waiting_.empty(); });
        --idle_;
        message = std::move(waiting_.front().message);
        waiting_.pop_front();
      }
      core::guard_thread("review request", [&] { handle_review_command(*host_, *bridge_, message, timings_); });
    }
  }

  const std::shared_ptr<EdenHost> host_;
  const std::shared_ptr<EdenBridge> bridge_;
  const EdenTimings timings_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Waiting> waiting_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace

Json review_mission_ids(const std::string& folder, const Json& review) {
  Json body = Json::object();
  body["folder"] = folder;
  body["history_id"] = copy_member(review, "history_id");
  body["mission_id"] = copy_member(review, "mission_id");
  return body;
}

Result<Json> post_review(EdenHost& host, const std::string& path, const Json& body, const EdenTimings& timings) {
  auto api = host.client();
  if (!api) return Error(kNoReviewClientText);
  auto reply = post_json(*api, path, body, timings.review_post_timeout);
  if (!reply && service::is_out_of_files(reply.error())) return std::move(reply).error();
  if (!reply) return Error("couldn't reach Tavro: " + reply.error().to_string());
  auto text = reply->read_all();
  if (!text && reply->over_limit()) return text.error();
  Json value = nullptr;
  if (text)
    if (auto parsed = read_json_text(*text)) value = std::move(*parsed);
  int status = reply->status();
  if (status >= 200 && status <= 299) return value;
  if (value.is_object())
    if (auto e = value.find("error"); e != value.end() && e->is_string()) return Error(e->get<std::string>());
  return Error("Tavro refused it");
}

void handle_review_command(EdenHost& host, EdenBridge& bridge, const Json& message, const EdenTimings& timings) {
  if (!message.is_object()) return;
  const std::string folder = folder_of(message);
  auto reviews = load_reviews(host);
  auto found = reviews.find(folder);
  std::optional<Json> review;
  if (found != reviews.end()) review = found->second;

  auto kind = message.find("push");
  if (kind == message.end() || !kind->is_string()) return;

  if (*kind == "review_checks") {
    Json answer;
    if (!review) {
      answer = Json::object();
      answer["folder"] = folder;
      answer["linked"] = false;
    } else if (auto checks = post_review(host, "/review/checks", review_mission_ids(folder, *review), timings)) {
      answer = linked(std::move(*checks));
    } else {
      answer = linked(*review);
      answer["error"] = checks.error().to_string();
    }
    (void)bridge.editor_request("review_data", answer, timings.review_timeout);
  } else if (*kind == "review_report") {
    Json answer = Json::object();
    if (!review) {
      answer["ok"] = false;
      answer["text"] =
          "This scenario wasn't opened with Review in Eden on the website, so there's no review to send it to. Copy "
          "the report instead.";
    } else {
      Json body = review_mission_ids(folder, *review);
      body["report"] = copy_member(copy_member(message, "data"), "report");
      if (auto sent = post_review(host, "/review/report", body, timings)) {
        answer["ok"] = true;
        answer["text"] = "Sent to the website: your report is on the review page of " + title_of(*review) +
                         " as a draft of your notes.";
      } else {
        answer["ok"] = false;
        answer["text"] = "Not sent: " + sent.error().to_string();
      }
    }
    (void)bridge.editor_request("notify", answer, timings.review_timeout);
  }
}

void start_eden_workers(std::shared_ptr<EdenHost> host, std::shared_ptr<EdenBridge> bridge, EdenTimings timings,
                        Pause pause) {
  auto queue = std::make_shared<ReviewQueue>(host, bridge, timings);
  queue->start();
  bridge->set_review_sender([queue](Json message) { queue->push(std::move(message)); });
  core::start_detached_or_log("Eden poll", [host, bridge, timings, pause = std::move(pause)] {
    eden_poll_loop(host, bridge, timings, pause);
  });
}

}  // namespace tavro::eden
