/*
 * Answers the scripts' calls by name, starting the connection thread on the first one. Requests
 * flow from that thread through the shared queue to "poll", which hands them out in pieces;
 * "hello" and "result" parse a script's text and pass it to send_line. The state's lock guards
 * what both threads touch.
 */
#include "eden_extension/src/extension.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "eden_extension/src/bridge_address.h"
#include "eden_extension/src/platform.h"
#include "eden_extension/src/sqf.h"

namespace tavro::eden {

namespace {

constexpr auto kReconnectPause = std::chrono::seconds(2);

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string argument(const std::vector<std::string>& args, std::size_t i) {
  return i < args.size() ? unquote_sqf_arg(args[i]) : std::string();
}

}  // namespace

Surroundings game_surroundings() {
  return Surroundings{
      [] { return read_environment("TAVRO_EDEN"); },
      [] {
        std::this_thread::sleep_for(kReconnectPause);
        return true;
      },
  };
}

Extension::Extension(Surroundings surroundings)
    : state_(std::make_shared<ExtensionState>()), surroundings_(std::move(surroundings)) {}

std::string Extension::dispatch_call(std::string_view name, const std::vector<std::string>& args,
                                     std::size_t limit) {
  start_once();
  if (name == "version") return std::string(kExtensionVersion);
  if (name == "status") return status();
  if (name == "hello") {
    hello(args);
    return "ok";
  }
  if (name == "result") {
    result(args);
    return "ok";
  }
  if (name == "poll") return poll(limit);
  return "";
}

// The flag is set before the address is looked at, so a missing or malformed value is as final as
// a good one. The detached thread holds its own shared_ptr to the state, which therefore outlives
// this object if need be.
void Extension::start_once() {
  std::lock_guard lock(state_->lock);
  if (state_->started) return;
  state_->started = true;
  auto value = surroundings_.bridge_value();
  if (!value) return;
  auto address = parse_bridge_address(*value);
  if (!address) return;
  try {
    std::thread(connection_loop, state_, std::move(*address), surroundings_.pause).detach();
  } catch (const std::system_error&) {
    // No thread, no connection: "status" keeps answering "waiting".
  }
}

std::string Extension::status() {
  std::lock_guard lock(state_->lock);
  // Only the variable's presence counts here: an unusable address still answers "waiting".
  if (!surroundings_.bridge_value()) return "off";
  return state_->connected ? "connected" : "waiting";
}

void Extension::hello(const std::vector<std::string>& args) {
  auto scenario = read_bridge_json(argument(args, 0));
  if (!scenario) return;
  Json line = Json::object();
  line["hello"] = std::move(*scenario);
  send_line(*state_, line);
}

void Extension::result(const std::vector<std::string>& args) {
  std::string id = argument(args, 0);
  auto answer = read_bridge_json(argument(args, 1));
  Json line = Json::object();
  line["id"] = std::move(id);
  // Unlike hello, a result that is not JSON still sends a line, so the request's id gets an error
  // answer. "id" goes in before "response" because Json keeps insertion order and lines carry
  // ascending keys.
  line["response"] = answer ? std::move(*answer) : not_json_answer(answer.error());
  send_line(*state_, line);
}

std::string Extension::poll(std::size_t limit) {
  std::lock_guard lock(state_->lock);
  return next_poll_chunk(state_->pending, state_->queue, limit);
}

std::string next_poll_chunk(std::string& pending, std::deque<std::string>& queue, std::size_t limit) {
  if (pending.empty()) {
    if (queue.empty()) return "";
    pending = std::move(queue.front());
    queue.pop_front();
  }
  // One byte is kept for the mark and one for the closing NUL, so a limit of 10 gives pieces of 8.
  // The comparison also keeps the unsigned subtraction from wrapping at limits 0 and 1.
  std::size_t n = limit > 2 ? limit - 2 : 1;
  if (pending.size() <= n) return "=" + std::exchange(pending, std::string());
  // pending[n] exists because the text is longer than n. For "abc", a euro sign and "de" with
  // limit 6, n is 4, inside the euro sign, so the cut moves back to 3 and the answer is "+abc".
  std::size_t cut = n;
  while (cut > 0 && is_continuation(pending[cut])) --cut;
  std::string piece = "+" + pending.substr(0, cut);
  pending.erase(0, cut);
  return piece;
}

Json not_json_answer(const Error& reader_error) {
  Json answer = Json::object();
  answer["error"] = "the editor sent an answer that isn't JSON: " + reader_error.to_string();
  answer["ok"] = false;
  return answer;
}

}  // namespace tavro::eden
