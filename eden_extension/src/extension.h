// What the game's scripts can call: "version", "status", "hello", "result"
// and "poll". No call waits for the launcher; only "hello" and "result" touch
// the connection, and only to write one line.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "eden_extension/src/bridge_client.h"
#include "eden_extension/src/bridge_json.h"
#include "eden_extension/src/extension_state.h"

namespace tavro::eden {

// What the extension takes from the process around it.
struct Surroundings {
  // The value of TAVRO_EDEN; nothing when absent or not valid Unicode.
  std::function<std::optional<std::string>()> bridge_value;
  Pause pause;
};

// The game process: the real environment and a 2 s pause between attempts.
Surroundings game_surroundings();

class Extension {
 public:
  explicit Extension(Surroundings surroundings);

  // The answer to one call. `limit` is the game buffer's size (at least 1).
  // The first call of any name starts the connection loop when TAVRO_EDEN
  // holds a usable address; no later call looks at that again.
  std::string dispatch_call(std::string_view name, const std::vector<std::string>& args,
                            std::size_t limit);

 private:
  void start_once();
  std::string status();
  void hello(const std::vector<std::string>& args);
  void result(const std::vector<std::string>& args);
  std::string poll(std::size_t limit);

  std::shared_ptr<ExtensionState> state_;
  Surroundings surroundings_;
};

// The next answer of "poll": "" when nothing waits, else "+" and a piece when
// more of the current request follows, or "=" and its last piece. Pieces are
// at most limit - 2 bytes (at least 1) and never split a UTF-8 character.
std::string next_poll_chunk(std::string& pending, std::deque<std::string>& queue, std::size_t limit);

// What the launcher gets in place of an answer that is not JSON.
Json not_json_answer(const Error& reader_error);

}  // namespace tavro::eden
