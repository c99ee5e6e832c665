#include "launcher/eden/review_relay.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "launcher/core/log.h"
#include "launcher/eden/protocol.h"
#include "launcher/eden/review_store.h"

namespace tavro::eden {

namespace {

// Many senders (the bridge's connections), one receiver (the dispatcher);
// sending never blocks.
class PushQueue {
 public:
  void push(Json message) {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(message));
    cv_.notify_one();
  }
  Json pop() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    Json message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Json> queue_;
};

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
  auto queue = std::make_shared<PushQueue>();
  bridge->set_review_sender([queue](Json message) { queue->push(std::move(message)); });
  std::thread([queue, host, bridge, timings] {
    core::guard_thread("review dispatcher", [&] {
      for (;;) {
        Json message = queue->pop();
        run_detached("review request", [message = std::move(message), host, bridge, timings] {
          handle_review_command(*host, *bridge, message, timings);
        });
      }
    });
  }).detach();
  std::thread([host, bridge, timings, pause = std::move(pause)] {
    core::guard_thread("Eden poll", [&] { eden_poll_loop(host, bridge, timings, pause); });
  }).detach();
}

}  // namespace tavro::eden
