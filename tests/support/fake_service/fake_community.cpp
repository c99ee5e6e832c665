// The fake's server: routing every request through the recorder and the
// scripted faults, the token check, stored bodies and files with byte
// ranges, and writing replies so that truncation and stalls can cut in.
#include "tests/support/fake_service/fake_community.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text/encoding.h"
#include "tests/support/fake_service/fake_impl.h"

namespace tavro::test {

namespace {

// Enough for a sync's ten downloads and six manifest fetches, a speed test's
// ten streams and a few held requests at once.
constexpr std::size_t kWorkers = 64;
// The cap bounds records only. counts has no such limit, so after more than 10000 requests count()
// can report more than requests() returns.
constexpr std::size_t kMaxRecords = 10000;
constexpr std::size_t kMaxBody = 256u << 20;
// Bodies go out in pieces of at most 64 KiB. Between pieces the writers can check for shutdown, so
// a smaller piece means a quicker stop and more locking.
constexpr std::size_t kChunk = 64u << 10;

// The port of a socket address, or -1.
int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Shuts down the connection `req` came on, so that the client reads no
// reply. httplib hands a handler no socket: it is the one whose own and
// peer's ports are the request's, and it stays open while its handler runs.
void hang_up(const httplib::Request& req) {
  // With the error code passed, a /proc/self/fd that cannot be opened gives an empty walk instead
  // of an exception, and the connection then stays up.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage own{}, peer{};
    socklen_t own_size = sizeof own, peer_size = sizeof peer;
    // Descriptors that are no sockets fail here, and so does the listening socket, which has no
    // peer.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
      continue;
    // Both ports are needed: all of the server's connections share the local one. A client socket
    // in the same process has the two swapped, so it does not match.
    if (port_of(own) == req.local_port && port_of(peer) == req.remote_port) {
      // The reply httplib writes next fails: on this thread it fails with
      // EPIPE only, without a SIGPIPE that would end a test's process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// httplib adds the connection's addresses as if they were headers.
bool is_pseudo_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

bool iequals(std::string_view a, std::string_view b) {
  // The four-iterator form gives false for different lengths. The casts matter because tolower is
  // undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts decimal digits alone. An empty string, a sign, trailing text or a value past 64 bits
// gives nullopt, which parse_range() relies on to tell a malformed number from 0.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits on '&' and on the first '=' before decoding, so an encoded separator stays inside its
// value. "a=1&&b" gives a with "1" and b with an empty value, as empty pieces are skipped.
std::multimap<std::string, std::string> parse_query(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace(percent_decode(name, true), percent_decode(value, true));
  }
  return out;
}

// The API routes that need no token; answer() checks the bearer for the others.
bool is_public(std::string_view route) { return route == "/info" || route.starts_with("/auth/"); }

// Turns the raw target into what the rest of the server matches on: a decoded route without query
// or API prefix. The prefix is noted in `api`, so the same route can be reached with and without
// it.
Incoming incoming(const httplib::Request& req) {
  Incoming in;
  in.method = req.method;
  std::string_view target = req.target;
  auto qmark = target.find('?');
  std::string_view path = target.substr(0, qmark);
  if (qmark != std::string_view::npos) in.query = parse_query(target.substr(qmark + 1));
  // The prefix counts only as a whole segment: it must end the path or be followed by '/', so a
  // longer first segment that merely starts the same is not taken for it.
  if (path.starts_with(kApiPrefix) && (path.size() == kApiPrefix.size() || path[kApiPrefix.size()] == '/')) {
    in.api = true;
    path.remove_prefix(kApiPrefix.size());
  }
  if (path.starts_with('/')) path.remove_prefix(1);
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    // Each segment is decoded with '+' left as it is, since '+' means a space only in a query. An
    // empty path still passes through once and gives the route "/".
    in.route += '/' + percent_decode(path.substr(start, slash - start), false);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  in.body = req.body;
  const std::string auth = req.get_header_value("Authorization");
  if (auth.starts_with("Bearer ")) in.bearer = auth.substr(7);
  in.range = req.get_header_value("Range");
  in.content_type = req.get_header_value("Content-Type");
  return in;
}

RecordedRequest record_of(const httplib::Request& req, const Incoming& in) {
  RecordedRequest r;
  r.method = req.method;
  r.route = in.route;
  r.target = req.target;
  r.query = in.query;
  for (const auto& [name, value] : req.headers)
    if (!is_pseudo_header(name)) r.headers.emplace_back(name, value);
  r.body = req.body;
  return r;
}

// A single byte range of a file of `size` bytes; none for a missing or
// malformed header, which means the whole file.
struct ByteSpan {
  std::size_t first = 0;
  std::size_t last = 0;
  bool satisfiable = true;
};

// Examples for a file of 1000 bytes: "bytes=-500" gives 500 to 999, "bytes=900-5000" is cut to 900
// to 999, and "bytes=1000-" is unsatisfiable. A list of ranges counts as no range, so the whole
// file is sent.
std::optional<ByteSpan> parse_range(std::string_view h, std::size_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!h.starts_with(unit)) return std::nullopt;
  h.remove_prefix(unit.size());
  auto dash = h.find('-');
  if (dash == std::string_view::npos || h.find(',') != std::string_view::npos) return std::nullopt;
  auto from = parse_u64(h.substr(0, dash));
  auto to = parse_u64(h.substr(dash + 1));
  if (dash == 0) {  // the last n bytes
    if (!to) return std::nullopt;
    if (*to == 0 || size == 0) return ByteSpan{0, 0, false};
    // A suffix longer than the file means the whole file. The min keeps the subtraction from
    // wrapping below zero, and the size == 0 case above keeps size - 1 valid.
    return ByteSpan{size - std::min<std::size_t>(*to, size), size - 1, true};
  }
  // An absent end is allowed, an unreadable one is not: the middle test tells "5-" from "5-x", as
  // parse_u64() gives nullopt for both.
  if (!from || (dash + 1 < h.size() && !to) || (to && *to < *from)) return std::nullopt;
  if (*from >= size) return ByteSpan{0, 0, false};
  return ByteSpan{*from, to ? std::min<std::size_t>(*to, size - 1) : size - 1, true};
}

// The bytes in the gzip format.
std::string gzip(std::string_view plain) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib ones.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound() gives the worst-case size, so the single Z_FINISH call below has room to
  // finish. The string is cut to the real length afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(plain.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (done != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string sha256_raw(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), n);
}

std::string sha256_hex(std::string_view bytes) { return text::hex_lower(sha256_raw(bytes)); }

// Compact output. Invalid UTF-8 in a string is replaced by U+FFFD, where the default handler would
// throw.
std::string dump(const Doc& d) { return d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

bool route_matches(std::string_view pattern, std::string_view route) {
  if (pattern.ends_with('*')) return route.starts_with(pattern.substr(0, pattern.size() - 1));
  return route == pattern;
}

std::string iso_utc(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The reentrant form, because the server answers on many threads and gmtime() shares one static
  // buffer.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Malformed escapes pass through unchanged, so "100%" stays "100%". Decoded characters are not
// looked at again: with plus_is_space, "a+b%2Bc" becomes "a b+c".
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += plus_is_space && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::string query_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Walking as unsigned char keeps bytes above 127 positive, for isalnum and for the index into
  // kHex. A space becomes "%20", never '+', and a two-byte UTF-8 character becomes two escapes.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> Incoming::param(std::string_view name) const {
  std::optional<std::string> value;
  // A multimap keeps equal keys in insertion order, so the last one wins: "page=1&page=2" gives
  // "2". A name without a value gives an empty string, not nullopt.
  for (const auto& [k, v] : query)
    if (k == name) value = v;
  return value;
}

Reply Reply::with_body(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  // The length is read before the body is moved away. An empty body leaves `data` null and sets no
  // content type, and write() then sends just the status and headers.
  r.length = body.size();
  if (!body.empty()) {
    r.content_type = std::move(content_type);
    r.data = std::make_shared<const std::string>(std::move(body));
  }
  return r;
}

Reply Reply::json(int status, std::string body) { return with_body(status, std::move(body), "application/json"); }

Reply Reply::error(int status, std::string_view message) {
  Doc j;
  j["error"] = message;
  return json(status, dump(j));
}

Reply Reply::empty(int status) { return with_body(status, {}, {}); }

// Names compare without regard to case, and the first match wins. A missing header and an empty
// one both give "", so has_header() is needed to tell them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// ---------------------------------------------------------------- faults

Fault Fault::reply(int status, std::string body, std::string content_type) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

Fault Fault::text(int status, std::string body) { return reply(status, std::move(body), "text/plain; charset=utf-8"); }

Fault Fault::truncated(std::size_t bytes_sent) {
  Fault f;
  f.truncate_at = bytes_sent;
  return f;
}

Fault Fault::stalled(std::size_t after_bytes) {
  Fault f;
  f.stall_at = after_bytes;
  return f;
}

Fault Fault::delayed(std::chrono::milliseconds by) {
  Fault f;
  f.delay = by;
  return f;
}

Fault Fault::no_range() {
  Fault f;
  f.ignore_range = true;
  return f;
}

Fault Fault::corrupted() {
  Fault f;
  f.corrupt = true;
  return f;
}

Fault Fault::chunked() {
  Fault f;
  f.unknown_length = true;
  return f;
}

Fault Fault::generated(std::uint64_t bytes, int status) {
  Fault f;
  f.generated_bytes = bytes;
  f.status = status;
  return f;
}

Fault Fault::transfer_encoded(std::string coding) {
  Fault f;
  f.transfer_coding = std::move(coding);
  return f;
}

Fault Fault::hung_up() {
  Fault f;
  f.hang_up = true;
  return f;
}

// Returns a changed copy, so one fault can be the base for several. fault() drops a count of 0,
// and a negative count never runs out because handle() only counts down positive ones.
Fault Fault::first(int n) const {
  Fault f = *this;
  f.times = n;
  return f;
}

Fault Fault::once() const { return first(1); }

// ---------------------------------------------------------------- server

FakeCommunity::Impl::Impl(std::uint16_t wanted, bool answering_now) : answering(answering_now) {
  set_default_documents();
  // httplib calls this on the listening thread and owns the returned pool. The flag is set after
  // the pool's constructor has made its threads, which is what the constructor waits for at its
  // end.
  server.new_task_queue = [this] {
    auto* pool = new httplib::ThreadPool(kWorkers);
    {
      std::lock_guard lk(mu);
      pool_ready = true;
    }
    cv.notify_all();
    return pool;
  };
  server.set_keep_alive_max_count(1000);
  server.set_tcp_nodelay(true);  // headers and body go out in separate writes
  server.set_payload_max_length(kMaxBody);
  // An exception becomes a 500 with its message. The response is replaced first, so that nothing
  // half set by handle() goes out with it.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    try {
      handle(req, res);
    } catch (const std::exception& e) {
      res = httplib::Response();
      res.status = 500;
      res.set_content(std::string("the fake community failed: ") + e.what(), "text/plain");
    }
  };
  // Unlike ".*", this class also matches line breaks, which a decoded path can contain.
  const std::string any = "[\\s\\S]*";
  server.Get(any, handler).Post(any, handler).Put(any, handler).Delete(any, handler);
  server.Patch(any, handler).Options(any, handler);
  if (wanted == 0) {
    int p = server.bind_to_any_port("127.0.0.1");
    port = p > 0 ? static_cast<std::uint16_t>(p) : 0;
  } else if (server.bind_to_port("127.0.0.1", wanted)) {
    port = wanted;
  }
  // No port means the bind failed. No thread is started then, and the destructor sees that from
  // joinable() and skips stop().
  if (port == 0) return;
  // Binding came first, so the port is settled before this thread exists and port() can read it
  // without a lock.
  thread = std::thread([this] { server.listen_after_bind(); });
  // stop() only ends a server that already runs its accept loop.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The server makes its workers as it starts listening, on its own thread:
  // a test that counts the process's threads counts them all from the start.
  std::unique_lock lk(mu);
  cv.wait_for(lk, std::chrono::seconds(5), [&] { return pool_ready; });
}

FakeCommunity::Impl::~Impl() {
  {
    std::lock_guard lk(mu);
    // The flag must be set and announced before the join: workers may be waiting in hold(), in
    // rest() or for open(), and the listening thread cannot finish until its workers have.
    stopping = true;
  }
  cv.notify_all();
  if (thread.joinable()) {
    server.stop();
    thread.join();
  }
}

// Waits until the time is up, a release or shutdown, and returns false only for shutdown. If the
// generation has already moved on since the request came, it returns at once.
bool FakeCommunity::Impl::hold(std::chrono::milliseconds d, std::uint64_t generation) {
  std::unique_lock lk(mu);
  cv.wait_for(lk, d, [&] { return stopping || release_generation != generation; });
  return !stopping;
}

// Like hold(), but release() does not end it. The pacing in write() uses it, so a release leaves
// the sending rate as it was.
bool FakeCommunity::Impl::rest(std::chrono::milliseconds d) {
  std::unique_lock lk(mu);
  cv.wait_for(lk, d, [&] { return stopping; });
  return !stopping;
}

void FakeCommunity::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  // Ranges are answered here; left in place, the library would cut the body again.
  const_cast<httplib::Request&>(req).ranges.clear();
  const Incoming in = incoming(req);
  std::optional<Fault> fault;
  // A release ends the holds of every request that came before it, also of
  // one whose hold only begins later (a stall partway through the body).
  std::uint64_t generation;
  {
    std::unique_lock lk(mu);
    // Recorded before the wait below, so requests() shows a request that is still waiting for
    // open(), while count() does not include it yet.
    records.push_back(record_of(req, in));
    if (records.size() > kMaxRecords) records.pop_front();
    // Held while the program that made it still sets it up.
    cv.wait(lk, [&] { return answering || stopping; });
    if (stopping) {
      res.status = 503;
      return;
    }
    generation = release_generation;
    ++counts[in.route];
    // Walked from the newest, so a later fault hides earlier ones that match the same route until
    // it is used up.
    for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
      if (!route_matches(it->first, in.route)) continue;
      // A copy, because the entry may be erased just below or by clear_faults() while this request
      // is still being answered.
      fault = it->second;
      // std::next(it).base() is the forward iterator to the very element `it` refers to. With
      // times at 1, this request takes the fault and removes it, and the next one sees whatever
      // older fault matches. The loop must end here, as the erase invalidates `it`.
      if (it->second.times > 0 && --it->second.times == 0) faults.erase(std::next(it).base());
      break;
    }
  }
  if (fault && fault->delay.count() > 0) {
    {
      std::lock_guard lk(mu);
      // Keeps the highest number of requests that were delayed at the same moment, so a test can
      // see how many a client had open in parallel.
      most_delayed = std::max(most_delayed, ++delayed);
    }
    const bool held = hold(fault->delay, generation);
    {
      std::lock_guard lk(mu);
      --delayed;
    }
    if (!held) {
      res.status = 503;
      return;
    }
  }
  if (fault && fault->hang_up) {
    hang_up(req);
    res.status = 503;  // written to a closed connection: nothing reaches the client
    return;
  }
  // The delay has already run by now, so it combines with a hang-up, a generated body or a normal
  // reply. A generated body skips the rest: no answer(), no corruption, no stall.
  if (fault && fault->generated_bytes) {
    res.status = fault->status != 0 ? fault->status : 200;
    write_generated(res, *fault->generated_bytes);
    return;
  }
  Reply reply;
  if (fault && fault->status != 0) {
    reply = Reply::with_body(fault->status, fault->body, fault->content_type);
    reply.headers = fault->headers;
  } else {
    reply = answer(in, fault && fault->ignore_range);
  }
  if (fault && fault->corrupt && reply.data) {
    // Inverts a copy, as the bytes may be shared with a stored file. Length and headers stay
    // right, so only a check of the content can notice.
    std::string inverted = *reply.data;
    for (char& c : inverted) c = static_cast<char>(~c);
    reply.data = std::make_shared<const std::string>(std::move(inverted));
  }
  write(res, std::move(reply), fault, generation);
}

Reply FakeCommunity::Impl::answer(const Incoming& in, bool ignore_range) {
  // A route outside the API prefix skips the token check and endpoint(), and goes straight to
  // stored bodies and files. The lock ends with this block, since stored_body() below takes the
  // same mutex.
  if (in.api && !is_public(in.route)) {
    std::lock_guard lk(mu);
    if (in.bearer.empty() || !tokens.contains(in.bearer)) return Reply::error(401, "sign in first");
  }
  if (in.api) {
    if (auto r = endpoint(in)) return std::move(*r);
  }
  std::optional<StoredFile> file;
  // Stored bodies come before files of the same route. They answer any method with 200 and ignore
  // Range.
  if (auto body = stored_body(in.route)) return Reply::with_body(200, body->body, body->content_type);
  {
    std::lock_guard lk(mu);
    if (auto it = files.find(in.route); it != files.end()) {
      // Copying the entry shares its bytes by pointer, so the reply can be sent without the lock
      // and survives a later serve_file() on the same route.
      file = it->second;
    } else {
      // A file served under a pattern: the longest pattern that matches.
      std::size_t longest = 0;
      for (const auto& [route, served] : files)
        if (route.ends_with('*') && route.size() > longest && route_matches(route, in.route)) {
          longest = route.size();
          file = served;
        }
    }
  }
  if (!file) return Reply::error(404, "the fake community has nothing at " + in.route);
  if (in.method != "GET" && in.method != "HEAD") return Reply::error(405, "files are only read");
  return serve(*file, in.range, ignore_range);
}

Reply FakeCommunity::Impl::serve(const StoredFile& file, const std::string& range, bool ignore_range) const {
  const std::size_t size = file.bytes->size();
  std::optional<ByteSpan> span = ignore_range ? std::nullopt : parse_range(range, size);
  if (span && !span->satisfiable) {
    Reply r = Reply::empty(416);
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  Reply r;
  r.content_type = file.content_type;
  r.data = file.bytes;
  r.headers.emplace_back("Accept-Ranges", "bytes");
  if (!span) {
    r.length = size;
    return r;
  }
  r.status = 206;
  // The reply points into the shared bytes instead of copying a slice. "bytes=900-5000" of 1000
  // gives offset 900, length 100 and "bytes 900-999/1000".
  r.offset = span->first;
  r.length = span->last - span->first + 1;
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(span->first) + "-" +
                                              std::to_string(span->last) + "/" + std::to_string(size));
  return r;
}

void FakeCommunity::Impl::write(httplib::Response& res, Reply reply, const std::optional<Fault>& fault,
                                std::uint64_t generation) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (!reply.data || reply.length == 0) return;
  // The fault's fields are copied out because httplib calls the providers below after handle() has
  // returned, when its `fault` no longer exists.
  const std::optional<std::size_t> stall_at = fault ? fault->stall_at : std::nullopt;
  const std::optional<std::size_t> truncate_at = fault ? fault->truncate_at : std::nullopt;
  const auto stall_for = fault ? fault->stall_for : std::chrono::milliseconds(0);
  const std::size_t pace = fault ? fault->pace : 0;
  // Shared by pointer so that the stall happens once per reply, even if the library copies the
  // provider.
  auto stalled = std::make_shared<bool>(false);
  if (fault && !fault->transfer_coding.empty()) {
    // The library adds "Transfer-Encoding: chunked" after this header, which
    // together say the body was coded first, then chunked.
    res.set_header("Transfer-Encoding", fault->transfer_coding);
    // Just the selected span is coded, so offset and length must then describe the new string. A
    // coding other than gzip is only announced, and the bytes stay plain.
    std::string_view plain(reply.data->data() + reply.offset, reply.length);
    reply.data = std::make_shared<const std::string>(fault->transfer_coding == "gzip" ? gzip(plain)
                                                                                       : std::string(plain));
    reply.offset = 0;
    reply.length = reply.data->size();
  }
  // Padding takes precedence over the other ways of writing: stall, truncation and pace have no
  // effect here.
  if (fault && fault->padded_to && *fault->padded_to > reply.length) {
    res.set_content_provider(
        static_cast<std::size_t>(*fault->padded_to), reply.content_type,
        [this, data = reply.data, base = reply.offset, length = reply.length, total = *fault->padded_to](
            std::size_t offset, std::size_t, httplib::DataSink& sink) {
          static const std::string spaces(kChunk, ' ');
          // The reply but its last byte, the spaces, then its last byte.
          const std::uint64_t last = total - 1;
          // A reply of 10 bytes padded to 100 sends its bytes 0 to 8, then spaces at 9 to 98, then
          // its last byte at 99. JSON stays valid, as the spaces land before the closing bracket.
          // `length` is at least 1 here, so length - 1 cannot wrap.
          if (offset < length - 1) {
            if (!sink.write(data->data() + base + offset, std::min<std::size_t>(length - 1 - offset, kChunk)))
              return false;
          } else if (offset < last) {
            if (!sink.write(spaces.data(), static_cast<std::size_t>(std::min<std::uint64_t>(last - offset, kChunk))))
              return false;
          } else if (!sink.write(data->data() + base + length - 1, 1)) {
            return false;
          }
          std::lock_guard lk(mu);
          return !stopping;
        });
    return;
  }
  // Sent without a Content-Length, so the client learns the end from the last chunk. Stalls work
  // here, but truncate_at and pace are not looked at.
  if (fault && (fault->unknown_length || !fault->transfer_coding.empty())) {
    res.set_chunked_content_provider(
        reply.content_type, [this, data = reply.data, base = reply.offset, total = reply.length, stall_at, stall_for,
                             stalled, generation](std::size_t offset, httplib::DataSink& sink) {
          if (stall_at && !*stalled && offset >= *stall_at) {
            *stalled = true;
            if (!hold(stall_for, generation)) return false;
          }
          if (offset >= total) {
            sink.done();
            return true;
          }
          std::size_t end = std::min(total, offset + kChunk);
          // Cuts the piece so that the next call starts exactly at the stall point. With stall_at
          // 100000 the pieces are 65536 and 34464 bytes, then the hold begins.
          if (stall_at && !*stalled) end = std::min(end, *stall_at);
          if (!sink.write(data->data() + base + offset, end - offset)) return false;
          std::lock_guard lk(mu);
          return !stopping;
        });
    return;
  }
  // Sent through a provider in pieces: the library then never compresses or
  // re-slices the body, and a fault can stop or hold it between pieces.
  res.set_content_provider(
      reply.length, reply.content_type,
      [this, data = reply.data, base = reply.offset, total = reply.length, stall_at, truncate_at, stall_for, pace,
       stalled, generation](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // With stall_at 0 the hold comes before the first byte of the body. A timeout or release
        // lets the sending go on, and shutdown ends the connection.
        if (stall_at && !*stalled && offset >= *stall_at) {
          *stalled = true;
          if (!hold(stall_for, generation)) return false;
        }
        std::size_t end = std::min(total, offset + kChunk);
        // Ten pieces a second: a pace of 5000 sends 500 bytes and then rests 100 ms. The max keeps
        // a pace below 10 from giving empty pieces that would never advance.
        if (pace) end = std::min(end, offset + std::max<std::size_t>(1, pace / 10));
        if (stall_at && !*stalled) end = std::min(end, *stall_at);
        if (truncate_at) {
          if (offset >= *truncate_at) return false;  // closes the connection short of Content-Length
          // Stops the piece right at the limit, so the client gets exactly truncate_at bytes
          // before the call after it gives up.
          end = std::min(end, *truncate_at);
        }
        if (!sink.write(data->data() + base + offset, end - offset)) return false;
        if (pace) return rest(std::chrono::milliseconds(100));
        std::lock_guard lk(mu);
        return !stopping;
      });
}

// Makes a large body without holding it in memory: an opened JSON string, then filler that never
// closes it. It goes out chunked, so no length warns the client beforehand.
void FakeCommunity::Impl::write_generated(httplib::Response& res, std::uint64_t total) {
  static const std::string opening = R"({"error":")";
  static const std::string filler(kChunk, 'x');
  res.set_chunked_content_provider("application/json", [this, total](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= total) {
      sink.done();
      return true;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - offset));
    if (offset == 0 && n >= opening.size()) {
      if (!sink.write(opening.data(), opening.size())) return false;
      // The opening counts towards the total: the first full piece is 10 bytes of opening and
      // 65526 of filler.
      n -= opening.size();
    }
    if (!sink.write(filler.data(), n)) return false;
    std::lock_guard lk(mu);
    return !stopping;
  });
}

// Returns a copy made under the lock, so the caller can use it while another thread replaces the
// body. The caller must not hold `mu`.
std::optional<StoredBody> FakeCommunity::Impl::stored_body(const std::string& route) const {
  std::lock_guard lk(mu);
  auto it = bodies.find(route);
  if (it == bodies.end()) return std::nullopt;
  return it->second;
}

// A missing route and an empty document both give "".
std::string FakeCommunity::Impl::document(const std::string& route) const {
  auto b = stored_body(route);
  return b ? b->body : std::string();
}

void FakeCommunity::Impl::set_document(const std::string& route, std::string body) {
  std::lock_guard lk(mu);
  bodies[route] = StoredBody{std::move(body), "application/json"};
}

// ---------------------------------------------------------------- public API

FakeCommunity::FakeCommunity(std::uint16_t port, Answers answers)
    : impl_(std::make_unique<Impl>(port, answers == Answers::at_once)) {}
FakeCommunity::~FakeCommunity() = default;

// Lets requests through that have waited in handle() since a start without immediate answers.
// Calling it again changes nothing.
void FakeCommunity::open() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->answering = true;
  }
  impl_->cv.notify_all();
}

// 0 if the server could not bind, which is how a caller can tell that nothing is listening.
std::uint16_t FakeCommunity::port() const { return impl_->port; }
std::string FakeCommunity::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeCommunity::api_url() const { return base_url() + std::string(kApiPrefix); }

void FakeCommunity::set_body(std::string_view route, std::string body, std::string content_type) {
  std::lock_guard lk(impl_->mu);
  impl_->bodies[std::string(route)] = StoredBody{std::move(body), std::move(content_type)};
}

std::string FakeCommunity::body(std::string_view route) const { return impl_->document(std::string(route)); }

void FakeCommunity::serve_file(std::string_view route, std::string bytes, std::string content_type) {
  std::lock_guard lk(impl_->mu);
  impl_->files[std::string(route)] =
      StoredFile{std::make_shared<const std::string>(std::move(bytes)), std::move(content_type)};
}

// Publishes a mod as one file route per entry and a manifest listing them. For id 7 and path
// "a/b.txt" the file is at "/mods/7/files/a/b.txt". The files go in before the manifest, so a
// client that reads it finds each listed file served.
std::string FakeCommunity::add_mod(const ServedMod& mod) {
  const std::string base = "/mods/" + std::to_string(mod.id);
  Doc files = Doc::array();
  std::uint64_t total = 0;
  for (const auto& [path, bytes] : mod.files) {
    Doc f;
    f["path"] = path;
    f["size"] = bytes.size();
    f["sha256"] = sha256_hex(bytes);
    files.push_back(std::move(f));
    total += bytes.size();
    serve_file(base + "/files/" + path, bytes);
  }
  Doc m;
  m["id"] = mod.id;
  m["name"] = mod.name;
  m["folder"] = mod.folder;
  m["version"] = mod.version;
  m["size"] = total;
  m["files"] = std::move(files);
  // Written out once, so the returned string equals the stored bytes and can be compared or hashed
  // against what a client receives.
  std::string manifest = dump(m);
  set_body(base + "/manifest", manifest);
  return manifest;
}

std::size_t FakeCommunity::most_delayed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->most_delayed;
}

void FakeCommunity::shift_session_digests() {
  std::lock_guard lk(impl_->mu);
  impl_->shifting_digests = true;
}

void FakeCommunity::set_eden_poll_hold(std::chrono::milliseconds hold) {
  std::lock_guard lk(impl_->mu);
  impl_->eden_poll_hold = hold;
}

void FakeCommunity::queue_eden_job(std::string job_json) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->eden_jobs.push_back(std::move(job_json));
  }
  // Wakes the threads waiting on the shared condition variable so that they check their conditions
  // again.
  impl_->cv.notify_all();
}

std::string FakeCommunity::add_token(std::string token) {
  // 24 random bytes give 32 base64url characters. The token is returned because the caller cannot
  // know a generated one.
  if (token.empty()) token = text::base64url_encode(text::random_bytes(24));
  std::lock_guard lk(impl_->mu);
  impl_->tokens.insert(token);
  return token;
}

// Later API requests outside the public routes get a 401. One that has already passed the check in
// answer() still gets its reply.
void FakeCommunity::revoke_tokens() {
  std::lock_guard lk(impl_->mu);
  impl_->tokens.clear();
}

void FakeCommunity::fault(std::string_view route_pattern, Fault fault) {
  if (fault.times == 0) return;
  std::lock_guard lk(impl_->mu);
  // Appended at the end, which handle() searches first.
  impl_->faults.emplace_back(std::string(route_pattern), std::move(fault));
}

void FakeCommunity::clear_faults() {
  std::lock_guard lk(impl_->mu);
  // Requests already under way hold their own copy and keep their fault; release() ends their
  // holds.
  impl_->faults.clear();
}

void FakeCommunity::release() {
  {
    std::lock_guard lk(impl_->mu);
    // A counter rather than a flag, so nothing needs resetting: a request that came at generation
    // 3 goes on once it is 4, while one arriving afterwards starts at 4 and is held anew.
    ++impl_->release_generation;
  }
  impl_->cv.notify_all();
}

// Sums over every route the pattern matches, from the counters rather than the records, so
// requests dropped from the records still count.
std::size_t FakeCommunity::count(std::string_view route_pattern) const {
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  for (const auto& [route, c] : impl_->counts)
    if (route_matches(route_pattern, route)) n += c;
  return n;
}

std::vector<RecordedRequest> FakeCommunity::requests() const {
  std::lock_guard lk(impl_->mu);
  // A copy in order of arrival, so it does not change while further requests come in.
  return {impl_->records.begin(), impl_->records.end()};
}

std::vector<RecordedRequest> FakeCommunity::requests(std::string_view route_pattern) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->records)
    if (route_matches(route_pattern, r.route)) out.push_back(r);
  return out;
}

std::optional<RecordedRequest> FakeCommunity::last(std::string_view route_pattern) const {
  std::lock_guard lk(impl_->mu);
  // Searched from the newest backwards, so the first match is the latest request.
  for (auto it = impl_->records.rbegin(); it != impl_->records.rend(); ++it)
    if (route_matches(route_pattern, it->route)) return *it;
  return std::nullopt;
}

void FakeCommunity::clear_requests() {
  std::lock_guard lk(impl_->mu);
  // Records and counters are cleared under one lock, so no request can be seen in one and gone
  // from the other because of the clearing.
  impl_->records.clear();
  impl_->counts.clear();
}

}  // namespace tavro::test
