/*
 * Plays the other side of the plugin's connections: a control client, a peer that sends one byte
 * at a time, and a scripted HTTP server. ControlClient works on the caller's thread, while the two
 * peers each run a thread of their own that the destructor stops and joins. What those threads
 * share with the test is atomic or guarded by a mutex.
 */
#include "radio_plugin/test/support.h"

#include <atomic>

#include "common/text/encoding.h"
#include "common/text/text.h"

namespace tavro::radio::test {

std::string private_endpoint_name() {
  // Made once per process, so a server and a client that both ask for the name get the same one.
  static const std::string name = "tavro-radio-test-" + text::hex_lower(random_bytes(8).value_or("fixed"));
  return name;
}

ControlClient::ControlClient(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {
  connection_->set_idle_timeout(std::chrono::milliseconds(kGuard));
  // Captures the raw connection pointer instead of this, because local() and tcp() move the client
  // out; the Connection itself stays at its address.
  reader_ = std::make_unique<protocol::LineReader>(
      [c = connection_.get()](char* buf, std::size_t size) { return c->read_some(buf, size); });
}

std::optional<ControlClient> ControlClient::local(std::string_view name) {
  auto c = connect_local_control(name);
  if (!c) return std::nullopt;
  return ControlClient(std::move(*c));
}

std::optional<ControlClient> ControlClient::tcp(std::uint16_t port) {
  auto c = connect_loopback(port, std::chrono::seconds(5));
  if (!c) return std::nullopt;
  return ControlClient(std::move(*c));
}

void ControlClient::send(std::string_view bytes) { (void)connection_->write_all(bytes); }

std::optional<std::string> ControlClient::line() {
  auto l = reader_->read_bounded_line(protocol::kLineLimit);
  // An empty result is the end of the stream. A blank line still holds its line feed here and
  // comes out as an empty string.
  if (!l || l->empty()) return std::nullopt;
  std::string s = std::move(*l);
  if (s.ends_with('\n')) s.pop_back();
  return s;
}

std::optional<std::string> ControlClient::ask(std::string_view request) {
  send(std::string(request) + "\n");
  return line();
}

std::optional<std::string> ControlClient::bytes(std::size_t n) {
  // Uses the same reader as line(), so bytes it has already taken in after a reply line aren't
  // lost.
  auto b = reader_->read_exact(n);
  if (!b) return std::nullopt;
  return std::move(*b);
}

bool ControlClient::server_closed() {
  // A line that does arrive means the connection is open, and it is consumed by this check.
  auto l = reader_->read_bounded_line(protocol::kLineLimit);
  if (l) return l->empty();
  return l.error().message() != "timed out";  // a reset connection is closed too
}

DrippingPeer::DrippingPeer(std::uint16_t port) {
  auto c = connect_loopback(port, std::chrono::seconds(5));
  if (!c) {
    // A failed connect counts as closed and starts no thread, which is why the destructor asks
    // joinable() first.
    closed_ = true;
    return;
  }
  connection_ = std::move(*c);
  thread_ = std::thread([this] {
    constexpr std::string_view kLine = "GET /a-line-that-never-ends";
    for (std::size_t i = 0; !stop_.raised(); ++i) {
      // The index wraps round: the text has 27 characters, so i = 27 sends the G again, and no
      // line feed ever goes out.
      if (!connection_->write_all(kLine.substr(i % kLine.size(), 1))) break;
      char c = 0;
      // Three outcomes matter: an error, an empty optional when nothing has come yet, and a count,
      // where 0 means the other end closed.
      auto n = connection_->read_arrived(&c, 1);
      if (n && *n && **n > 0) answered_ = true;
      if (!n || (*n && **n == 0)) break;  // reset, or closed
      stop_.wait_for(std::chrono::milliseconds(10));
    }
    // Set only when the loop ended because of the other end, not because the destructor raised the
    // stop flag.
    if (!stop_.raised()) closed_ = true;
  });
}

DrippingPeer::~DrippingPeer() {
  stop_.raise();
  if (thread_.joinable()) thread_.join();
}

bool DrippingPeer::closed() {
  return wait_until([&] { return closed_.load(); });
}

std::string pcm_bytes(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (std::int16_t s : samples) {
    // Going through the unsigned type keeps the bit pattern: -2 becomes 0xFFFE and is sent as FE,
    // then FF.
    const auto u = static_cast<std::uint16_t>(s);
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

std::optional<std::string> PeerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::ascii_lower(k) == text::ascii_lower(name)) return v;
  return std::nullopt;
}

HttpPeer::HttpPeer() {
  // Port 0 lets the system pick a free port, which base_url() reads back. The listener has to be
  // in place before the thread starts, since serve() reads it without the lock.
  auto l = TcpListener::bind_loopback(0, &stop_);
  if (l) listener_ = std::move(*l);
  thread_ = std::thread([this] { serve(); });
}

HttpPeer::~HttpPeer() {
  stop_.raise();
  // Needed besides the stop signal: a stalled reply waits on cv_ for released_, and the join would
  // wait for it forever.
  release();
  thread_.join();
}

std::string HttpPeer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(listener_ ? listener_->port() : 0);
}

void HttpPeer::answer(const std::string& method_and_target, PeerReply reply) {
  std::lock_guard lk(m_);
  replies_[method_and_target] = std::move(reply);
}

std::vector<PeerRequest> HttpPeer::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

void HttpPeer::release() {
  {
    std::lock_guard lk(m_);
    // Stays true from here on, so a stalled reply requested later closes at once too.
    released_ = true;
  }
  cv_.notify_all();
}

void HttpPeer::serve() {
  while (listener_ && !stop_.raised()) {
    auto accepted = listener_->accept(std::nullopt);
    if (!accepted || !*accepted) continue;
    // Connections are served one after another on this thread, so a stalled reply holds up the
    // next client until release().
    serve_one(*(*accepted)->connection);
  }
}

void HttpPeer::serve_one(Connection& c) {
  c.set_idle_timeout(std::chrono::milliseconds(kGuard));
  protocol::LineReader reader([&c](char* buf, std::size_t size) { return c.read_some(buf, size); });
  PeerRequest request;
  auto first = reader.read_bounded_line(8192);
  if (!first || first->empty()) return;
  const std::string_view request_line = text::trim(*first);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  request.method = std::string(request_line.substr(0, sp1));
  // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
  // position 4.
  request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t length = 0;
  for (;;) {
    auto h = reader.read_bounded_line(8192);
    if (!h || h->empty()) return;
    const std::string_view header = text::trim(*h);
    if (header.empty()) break;
    const auto colon = header.find(':');
    std::string name(header.substr(0, colon));
    std::string value(text::trim(header.substr(colon + 1)));
    // Without this header the length stays 0 and the body is recorded as empty.
    if (text::ascii_lower(name) == "content-length") length = std::stoul(value);
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  auto body = reader.read_exact(length);
  if (!body) return;
  request.body = std::move(*body);

  PeerReply reply;
  {
    std::unique_lock lk(m_);
    // Recorded before any answer goes out, so a test that has its reply also finds the request in
    // requests(), and stalled requests are listed too.
    requests_.push_back(request);
    auto it = replies_.find(request.method + " " + request.target);
    if (it == replies_.end()) {
      reply = PeerReply{404, R"({"error":"nothing here"})"};
    } else {
      reply = it->second;
    }
    if (reply.stall) {
      // The wait gives up the lock, so answer(), requests() and release() can still run meanwhile.
      cv_.wait(lk, [&] { return released_; });
      return;
    }
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Length: " +
                     std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
  if (!reply.body.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
  (void)c.write_all(head + "\r\n" + reply.body);
}

}  // namespace tavro::radio::test
