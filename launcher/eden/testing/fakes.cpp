/*
 * Keeps the recorded calls, the bridge state and the push sender behind one mutex, so a test
 * thread can set and inspect them while another thread makes requests. A request is recorded and
 * announced before its answer is worked out, so wait_for_calls can return while the script is
 * still running.
 */
#include "launcher/eden/testing/fakes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "launcher/eden/bridge.h"

namespace tavro::eden::test {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::optional<Json> FakeEditor::bridge_state() {
  std::lock_guard lock(m_);
  return state_;
}

void FakeEditor::set_state(std::optional<Json> state) {
  std::lock_guard lock(m_);
  state_ = std::move(state);
}

Json FakeEditor::editor_request(std::string_view cmd, const Json& args, std::chrono::milliseconds timeout) {
  // The script is copied under the lock but run after its release, so it may block, or call
  // calls() or push(), without deadlocking on the non-recursive mutex.
  std::function<Json(const std::string&, const Json&)> answer;
  {
    std::lock_guard lock(m_);
    calls_.push_back({std::string(cmd), sorted_json(args), timeout});  // as the line carries it
    answer = script;
    cv_.notify_all();
  }
  if (!answer) return eden_error_reply(kNotConnectedText);
  return answer(std::string(cmd), args);
}

void FakeEditor::set_review_sender(PushSender sender) {
  std::lock_guard lock(m_);
  sender_ = std::move(sender);
}

void FakeEditor::push(Json message) {
  PushSender sender;
  {
    std::lock_guard lock(m_);
    sender = sender_;
  }
  ASSERT_TRUE(sender) << "no review sender installed";
  sender(std::move(message));
}

std::vector<EditorCall> FakeEditor::calls() {
  std::lock_guard lock(m_);
  return calls_;
}

std::vector<EditorCall> FakeEditor::wait_for_calls(std::size_t n) {
  std::unique_lock lock(m_);
  // A timeout isn't reported: whatever came in is returned, so check the size before indexing.
  cv_.wait_for(lock, kGuard, [&] { return calls_.size() >= n; });
  return calls_;
}

Json ok(Json data) { return eden_ok_reply(std::move(data)); }
Json failed(const std::string& error) { return eden_error_reply(error); }

Json j(std::string_view text) {
  auto value = read_json_text(text);
  EXPECT_TRUE(value) << "not JSON: " << text;
  return value.value_or(Json());
}

}  // namespace tavro::eden::test
