#include "eden_extension/src/bridge_client.h"

#include <utility>

#include "common/text/text.h"
#include "eden_extension/src/sqf.h"

namespace tavro::eden {

namespace {

// Reads lines through an 8 KiB buffer; a longer line is gathered whole.
class LineReader {
 public:
  explicit LineReader(Socket& socket) : socket_(socket) {}

  // The next line without its line feed and a carriage return before it;
  // text after the last line feed at the end of the stream is a line as it
  // stands. Nothing at the end of the stream.
  Result<std::optional<std::string>> next() {
    for (;;) {
      std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf_.size();
      if (ended_) {
        if (buf_.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::exchange(buf_, std::string()));
      }
      char chunk[8192];
      TAVRO_TRY(std::size_t n, socket_.read_some(chunk, sizeof chunk));
      if (n == 0)
        ended_ = true;
      else
        buf_.append(chunk, n);
    }
  }

 private:
  Socket& socket_;
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool ended_ = false;
};

void queue_requests(ExtensionState& state, Socket& reading) {
  LineReader reader(reading);
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) return;
    // A line that is not UTF-8 is a broken stream, not a bad request.
    if (!text::is_utf8(**line)) return;
    auto value = read_bridge_json(**line);
    if (!value) continue;
    auto request = request_to_sqf(*value);
    if (!request) continue;
    std::lock_guard lock(state.lock);
    state.queue.push_back(std::move(*request));
  }
}

// One connection, from connect to the end of its stream.
void run_connection(ExtensionState& state, const BridgeAddress& address) {
  auto reading = Socket::connect_loopback(address.port);
  if (!reading || !reading->set_no_delay()) return;
  auto writing = reading->duplicate();
  if (!writing || !writing->write_all(opening_line(address.token))) return;
  {
    std::lock_guard lock(state.lock);
    state.connected = true;
    state.writer = std::move(*writing);
  }
  queue_requests(state, *reading);
}

void clear_connection(ExtensionState& state) {
  std::lock_guard lock(state.lock);
  state.connected = false;
  state.writer.close();
}

}  // namespace

std::string opening_line(std::string_view token) {
  Json hello = Json::object();
  hello["token"] = std::string(token);
  hello["version"] = std::string(kExtensionVersion);
  return bridge_line(hello).value_or("");
}

void connection_loop(std::shared_ptr<ExtensionState> state, BridgeAddress address, Pause pause) {
  for (;;) {
    try {
      run_connection(*state, address);
    } catch (...) {
      // Out of memory for a line: this connection ends, the next one may fare better.
    }
    clear_connection(*state);
    if (!pause()) return;
  }
}

void send_line(ExtensionState& state, const Json& value) {
  auto line = bridge_line(value);
  if (!line) return;
  std::lock_guard lock(state.lock);
  if (!state.writer.is_open()) return;
  if (!state.writer.write_all(*line)) {
    state.writer.close();
    state.connected = false;
  }
}

std::optional<std::string> request_to_sqf(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto cmd = value.find("cmd");
  if (id == value.end() || !id->is_string() || cmd == value.end() || !cmd->is_string())
    return std::nullopt;
  auto args = value.find("args");
  return "[" + quote_sqf_string(id->get_ref<const std::string&>()) + "," +
         quote_sqf_string(cmd->get_ref<const std::string&>()) + "," +
         json_to_sqf(args == value.end() ? Json() : *args) + "]";
}

}  // namespace tavro::eden
