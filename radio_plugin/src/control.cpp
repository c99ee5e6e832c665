/*
 * Answers the radio control protocol's line requests on two servers, one local and one TCP, each
 * with a thread that serves one client at a time. Bytes go from a Connection into a LineReader,
 * run_session parses each line, answer turns it into calls on the shared CaptureRing, and the
 * reply goes back over the same connection. The TCP path first checks a key line against the key
 * file and then joins the same session loop. A stop raises the server's StopSignal and joins its
 * thread, which is how the serving loops learn to end.
 */
#include "radio_plugin/src/control.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <variant>

#include "common/text/text.h"

namespace tavro::radio {

namespace {

using namespace protocol;

// The reply line carries the sample and chunk counts, and the raw samples follow it low byte first
// whatever the machine's byte order. A sample of -2 becomes 0xFFFE and goes out as FE FF. The cast
// to unsigned comes first so the shift brings in no sign bits.
std::string pcm_bytes(const CallCut& cut) {
  std::string out = pcm_reply(cut.samples.size(), cut.chunks);
  out.reserve(out.size() + cut.samples.size() * 2);
  for (std::int16_t s : cut.samples) {
    const auto u = static_cast<std::uint16_t>(s);
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// Whatever is none of the four kinds tested here is answered as a status request. Arming turns a
// length into an absolute deadline on the session's clock: 20 seconds at clock 1000 gives 21000.
std::string answer(const ControlRequest& request, CaptureRing& capture, const WallClock& clock) {
  if (std::holds_alternative<Hello>(request)) return hello_reply();
  if (const Arm* arm = std::get_if<Arm>(&request)) {
    capture.arm_until(clock() + arm->seconds * 1000);
    return ok_reply();
  }
  if (std::holds_alternative<Disarm>(request)) {
    capture.disarm();
    return ok_reply();
  }
  if (const Cut* cut = std::get_if<Cut>(&request)) return pcm_bytes(capture.cut(cut->from_ms, cut->to_ms));
  const std::uint64_t buffered = capture.buffered_ms();
  return status_reply(capture.armed_at(clock()), buffered);
}

LineReader::Source source_of(Connection& c) {
  return [&c](char* buf, std::size_t size) { return c.read_some(buf, size); };
}

}  // namespace

// A clock set before 1970 gives a negative count, which would turn into a huge time if cast to
// unsigned, so it becomes 0.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void run_session(LineReader& reader, const std::function<tavro::Status(std::string_view)>& write,
                 CaptureRing& capture, const WallClock& clock) {
  for (;;) {
    auto line = reader.read_bounded_line(kLineLimit);
    if (!line || line->empty()) return;
    // Stamped before parsing, so a line that turns out malformed still counts as contact. A
    // malformed line gets an error reply and the session goes on.
    capture.touch(clock());
    auto request = parse_control_request(text::trim(*line));
    const std::string reply = request ? answer(*request, capture, clock) : error_reply(request.error());
    if (!write(reply)) return;
  }
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = content.str();
  if (!text::is_utf8(text)) return std::nullopt;
  return text;
}

// Trimming lets the file end in a newline, but a space or other sign inside the key rejects it
// whole, as does a length of 31. The ranges are spelled out so the result doesn't depend on the
// locale.
std::optional<std::string> read_control_key(const std::filesystem::path& path) {
  const std::optional<std::string> text = read_utf8_file(path);
  if (!text) return std::nullopt;
  const std::string_view key = text::trim(*text);
  const bool valid = key.size() >= 32 && std::all_of(key.begin(), key.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                     });
  if (!valid) return std::nullopt;
  return std::string(key);
}

// Differences gather in diff by OR, so one mismatch anywhere keeps it nonzero: 'a' against 'b'
// leaves 3. The time taken therefore doesn't tell how many leading characters were right.
bool key_matches(std::string_view presented, std::string_view key) {
  if (presented.size() != key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i] ^ key[i]);
  return diff == 0;
}

std::filesystem::path key_file(const std::filesystem::path& plugin_folder) {
  return plugin_folder / "tavro_radio" / "key";
}

ControlServers::ControlServers(CaptureRing& capture, WallClock clock, ControlOptions options)
    : capture_(capture), clock_(std::move(clock)), options_(std::move(options)) {}

// Both threads use this object's members, so they must be joined before those go. Destroying a
// std::thread that is still joinable would also end the process.
ControlServers::~ControlServers() {
  stop_tcp();
  stop_local();
}

void ControlServers::start_local() {
  // Called before the slot is taken: stop_local locks the same mutex, which can't be locked twice
  // by one thread. The signal it leaves raised has to be cleared before the new thread starts, or
  // serve_local would return at once.
  stop_local();
  std::lock_guard slot(local_slot_);
  local_stop_.clear();
  auto listener = LocalListener::open(local_stop_, options_.local_name);
  if (!listener) return;  // another TeamSpeak serves it, or it can't be made: no local server
  local_thread_ = std::thread([this, l = std::move(*listener)]() mutable { serve_local(std::move(l)); });
}

// Joins while holding the slot, which works because serve_local never takes it. Raising the signal
// with no thread running does no harm, since start_local clears it.
void ControlServers::stop_local() {
  std::lock_guard slot(local_slot_);
  local_stop_.raise();
  if (local_thread_.joinable()) local_thread_.join();
}

void ControlServers::serve_local(std::unique_ptr<LocalListener> listener) {
  while (!local_stop_.raised()) {
    auto client = listener->accept();
    // Checked again after the wait, since the stop may have come during accept. A failure that
    // isn't fatal is retried after a pause that the stop signal can cut short.
    if (local_stop_.raised()) return;
    if (!client) {
      if (listener->fatal()) return;
      local_stop_.wait_for(options_.retry_pause);
      continue;
    }
    Connection& c = **client;
    LineReader reader(source_of(c));
    run_session(reader, [&c](std::string_view bytes) { return c.write_all(bytes); }, capture_, clock_);
  }
}

void ControlServers::start_tcp(const std::optional<std::filesystem::path>& plugin_folder, std::uint16_t port) {
  stop_tcp();
  if (!plugin_folder) return;
  std::filesystem::path key_path = key_file(*plugin_folder);
  if (!read_control_key(key_path)) return;  // decides only whether the server starts
  auto listener = TcpListener::bind_loopback(port, &tcp_stop_);
  if (!listener) return;
  std::lock_guard slot(tcp_slot_);
  tcp_stop_.clear();
  // Stored under the slot together with the thread, so tcp_port() never pairs a running thread
  // with an earlier port.
  tcp_port_ = (*listener)->port();
  tcp_thread_ = std::thread([this, l = std::move(*listener), p = std::move(key_path)]() mutable {
    serve_tcp(std::move(l), std::move(p));
  });
}

// The thread is moved out under the lock and joined outside it, so tcp_running() and tcp_port()
// don't wait for a session to end. From the move on they report the server as not running.
void ControlServers::stop_tcp() {
  std::thread running;
  {
    std::lock_guard slot(tcp_slot_);
    running = std::move(tcp_thread_);
  }
  if (!running.joinable()) return;
  tcp_stop_.raise();
  running.join();
}

bool ControlServers::tcp_running() {
  std::lock_guard slot(tcp_slot_);
  return tcp_thread_.joinable();
}

std::uint16_t ControlServers::tcp_port() {
  std::lock_guard slot(tcp_slot_);
  return tcp_thread_.joinable() ? tcp_port_ : 0;
}

void ControlServers::serve_tcp(std::unique_ptr<TcpListener> listener, std::filesystem::path key_path) {
  FirstLineRules rules;
  rules.limit = kLineLimit;
  rules.room = kWaitingKeyLines;
  rules.line_time = options_.key_line_time;
  rules.now = options_.steady_now;
  FirstLines key_lines(*listener, std::move(rules));
  while (!tcp_stop_.raised()) {
    // There are three results: an error, which pauses before the next try; success with nothing in
    // it, which just loops; and a client whose first line has been read.
    auto arrived = key_lines.next(std::nullopt);
    if (tcp_stop_.raised()) return;
    if (!arrived) {
      tcp_stop_.wait_for(options_.retry_pause);
      continue;
    }
    if (!*arrived) continue;
    // Sessions run one at a time. The key lines that come meanwhile are read
    // when it ends, before any is found too late.
    serve_tcp_client(std::move(**arrived), key_path);
  }
}

void ControlServers::serve_tcp_client(FirstLine arrived, const std::filesystem::path& key_path) {
  Connection& c = *arrived.connection;
  // A peer that closed without a byte is gone at once: a flood of them
  // costs no reading of the key file.
  if (arrived.line.empty()) return;
  c.set_idle_timeout(options_.tcp_idle);
  // Read again for every connection: a key file that changed or went away
  // takes effect at once.
  const std::optional<std::string> key = read_control_key(key_path);
  if (!key) return;  // closed without a word
  const std::string_view trimmed = text::trim(arrived.line);
  // A line without the "KEY " prefix presents an empty key. That can't match, because a valid key
  // has at least 32 characters, so it takes the same "bad key" path as a wrong one.
  const std::string_view presented = trimmed.starts_with("KEY ") ? trimmed.substr(4) : std::string_view();
  if (!key_matches(presented, *key)) {
    (void)c.write_all("ERR bad key\n");
    return;
  }
  if (!c.write_all(ok_reply())) return;
  // Requests that came in with the key line are answered first.
  std::string early = std::move(arrived.rest);
  // Hands out the bytes left over from the key line before reading the connection. With 10 left
  // and a buffer of 4 it returns 4, 4 and 2, and then reads the connection. The lambda holds early
  // by reference, so early is declared before the reader and outlives it.
  LineReader reader([&c, &early](char* buf, std::size_t size) -> Result<std::size_t> {
    if (early.empty()) return c.read_some(buf, size);
    const std::size_t n = std::min(size, early.size());
    early.copy(buf, n);
    early.erase(0, n);
    return n;
  });
  run_session(reader, [&c](std::string_view bytes) { return c.write_all(bytes); }, capture_, clock_);
}

}  // namespace tavro::radio
