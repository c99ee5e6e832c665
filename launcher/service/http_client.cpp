#include "launcher/service/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/text/text.h"
#include "common/url/encoding.h"
#include "common/url/url.h"
#include "launcher/platform/files.h"

namespace tavro::service {

namespace {

// Body bytes held for the reader before the transfer is paused; the socket
// then stays unread until the reader catches up.
constexpr std::size_t kPendingCap = 512 * 1024;
// What libcurl reads from the socket at once, and the most a body read in
// pieces hands on in one.
constexpr std::size_t kReceiveBuffer = 256 * 1024;

// The room a thread keeps for the next reply's first body bytes (see
// Transfer::pending): a download worker reads reply after reply, and a
// buffer made anew for each is memory touched for the first time, a page
// fault every 4 KiB of every file (a first sync of 2,000 1 MiB files took
// 40,000 of them, and a third more processor time).
std::string& spare_pending() {
  thread_local std::string spare;
  return spare;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's detail may quote what the server sent: it is kept as UTF-8.
Error transport_error(CURLcode code, const char* detail) {
  if (code == CURLE_OPERATION_TIMEDOUT) return Error("operation timed out");
  // libcurl calls it a partial file; the player reads what happened.
  if (code == CURLE_PARTIAL_FILE) {
    Error e("the connection closed early");
    if (detail && *detail) return std::move(e).caused_by(text::utf8_lossy(detail));
    return e;
  }
  const std::string_view name = curl_easy_strerror(code);
  Error e{std::string(name)};
  if (!detail || !*detail) return e;
  // libcurl's detail often ends with the same words as the code's name
  // ("Failed to connect to … after 0 ms: Couldn't connect to server"): they
  // are said once, as the name.
  std::string said = text::utf8_lossy(detail);
  const std::string tail = ": " + std::string(name);
  if (said == name) return e;
  if (said.size() > tail.size() && said.ends_with(tail)) said.resize(said.size() - tail.size());
  return std::move(e).caused_by(std::move(said));
}

constexpr std::string_view kOutOfFiles = "the launcher ran out of open files";

bool is_redirect(int status) { return status >= 300 && status < 400 && status != 304; }

constexpr std::string_view kRefusedRedirect = "the service redirected the request to another address";
constexpr std::string_view kRefusedCoding =
    "the service sent its reply in a transfer encoding the launcher doesn't read";

// Whether a Transfer-Encoding value names nothing but chunked. libcurl would
// decode any other coding it knows (gzip, deflate) unasked, before a reply's
// size limit sees a byte, so a small reply could unpack to gigabytes.
bool only_chunked(std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view coding = text::trim(value.substr(0, comma));
    if (!coding.empty() && text::ascii_lower(coding) != "chunked") return false;
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return true;
}

// Where a request goes, as libcurl itself reads an address: scheme, host and
// port (the scheme's default when none is written).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
  std::string text() const { return scheme + "://" + host + ":" + port; }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* got = nullptr;
  if (curl_url_get(u, part, &got, flags) != CURLUE_OK || !got) return std::nullopt;
  std::string out(got);
  curl_free(got);
  return out;
}

// `address` read by libcurl's parser, or `location` resolved against it
// the way libcurl resolves a redirect; none when libcurl can't read it.
std::optional<Origin> curl_origin(const std::string& address, const std::string* location = nullptr) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (location && curl_url_set(u.get(), CURLUPART_URL, location->c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
                      CURLUE_OK)
    return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{text::ascii_lower(*scheme), text::ascii_lower(*host), *port};
}

// The request's address as libcurl gets it: exactly as our own parser
// normalised it (the same reading a browser makes), so that the host the
// launcher checked is the host it contacts. libcurl on its own reads some
// addresses differently: "\" doesn't end its host ("http://127.0.0.1\@x"
// is x to it) and a host with a trailing dot goes to the name resolver.
Result<std::string> address_for_curl(const std::string& address) {
  auto ours = url::parse(address);
  if (!ours) return Error("couldn't read the address " + address, ours.error());
  std::string href = ours->href();
  const std::string default_port = ours->scheme() == "https" ? "443" : ours->scheme() == "http" ? "80" : "";
  Origin expected{ours->scheme(), ours->host().value_or(""),
                  ours->port() ? std::to_string(*ours->port()) : default_port};
  if (curl_origin(href) != expected) return Error("the address " + address + " can't be read unambiguously");
  return href;
}

// A path that both parsers keep exactly as it is written: segments of
// letters, digits, "-", "_", ".", "~" and percent escapes, none empty, none
// a dot segment, no escaped dot (which a browser's reading takes for one),
// and no query or fragment.
bool plain_path(std::string_view path) {
  std::size_t segment = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string_view s = path.substr(segment, i - segment);
      if (s.empty() || s == "." || s == "..") return false;
      segment = i + 1;
      continue;
    }
    using url::detail::is_ascii_hex_digit;
    const char c = path[i];
    if (url::detail::is_ascii_alpha(c) || url::detail::is_ascii_digit(c) || c == '-' || c == '_' || c == '.' ||
        c == '~')
      continue;
    if (c != '%' || i + 2 >= path.size() || !is_ascii_hex_digit(path[i + 1]) || !is_ascii_hex_digit(path[i + 2]))
      return false;
    if (path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E')) return false;
    i += 2;
  }
  return true;
}

// "scheme://host[:port]/" of a normalised http or https address without
// credentials, or nothing.
std::string_view origin_prefix(std::string_view href) {
  std::size_t start = href.starts_with("https://") ? 8 : href.starts_with("http://") ? 7 : 0;
  if (start == 0) return {};
  std::size_t slash = href.find('/', start);
  if (slash == std::string_view::npos) return {};
  std::string_view prefix = href.substr(0, slash + 1);
  if (prefix.find('@') != std::string_view::npos) return {};
  return prefix;
}

}  // namespace

// What every request of one client shares: the DNS cache and the TLS
// sessions (through a share handle with one lock per kind of data, as libcurl
// asks when several threads use it), and the open connections. libcurl does
// not support one connection cache used by concurrent threads, so each
// connection stays with the multi handle that opened it: a finished request
// puts its multi handle back here, and the next request takes one up with its
// live connections. The request's own handle goes back with it, its options
// cleared: making a handle and ending it cost more than a small file's
// download does in all the rest of libcurl's work on the launcher's side.
struct HttpClient::Shared {
  // A multi handle with the one request handle that goes with it, and the
  // thread that used them last.
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::thread::id user;
  };

  HttpClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex observer_lock;
  std::function<void(const HttpRequest&)> observer;
  std::mutex pool_lock;
  std::vector<Handles> idle;
  // Origins ("scheme://host:port/") whose addresses both parsers were seen
  // to read alike: a plain path below one needs no reading of its own (a
  // sync asks for many thousand files below one origin).
  std::mutex origins_lock;
  std::vector<std::string> plain_origins;

  ~Shared() {
    for (Handles& h : idle) end(h);
    if (share) curl_share_cleanup(share);
  }

  static void end(Handles& h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
  }

  // The handles this thread used last when they are idle, else the latest
  // given back: a download worker then keeps its own connection and the
  // state libcurl keeps with it in its own caches and memory, rather than
  // taking up another worker's.
  Handles take() {
    const std::thread::id me = std::this_thread::get_id();
    {
      std::lock_guard guard(pool_lock);
      if (!idle.empty()) {
        auto mine = std::find_if(idle.rbegin(), idle.rend(), [&](const Handles& h) { return h.user == me; });
        auto it = mine != idle.rend() ? std::prev(mine.base()) : std::prev(idle.end());
        Handles h = *it;
        idle.erase(it);
        return h;
      }
    }
    return Handles{curl_multi_init(), curl_easy_init(), me};
  }

  // `h.easy` is in no multi handle any more.
  void give_back(Handles h) {
    constexpr std::size_t kMaxIdle = 16;
    h.user = std::this_thread::get_id();
    if (h.multi && h.easy) {
      // Nothing of this request's options reaches the next one.
      curl_easy_reset(h.easy);
      std::lock_guard guard(pool_lock);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    end(h);
  }

  // The request's address as libcurl gets it (address_for_curl).
  Result<std::string> address(const std::string& address) {
    constexpr std::size_t kOrigins = 8;
    {
      std::lock_guard guard(origins_lock);
      for (const std::string& origin : plain_origins)
        if (address.starts_with(origin) && plain_path(std::string_view(address).substr(origin.size())))
          return address;
    }
    Result<std::string> href = address_for_curl(address);
    if (!href) return href;
    if (std::string_view origin = origin_prefix(*href); !origin.empty()) {
      std::lock_guard guard(origins_lock);
      if (plain_origins.size() < kOrigins && std::ranges::find(plain_origins, origin) == plain_origins.end())
        plain_origins.emplace_back(origin);
    }
    return href;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

struct OpenReply::Transfer {
  std::shared_ptr<HttpClient::Shared> shared;  // outlives the handles below
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The reply block being read, and the final one once it is complete
  // (room for a reply's usual headers at once: a sync reads thousands).
  int block_status = 0;
  std::vector<std::pair<std::string, std::string>> block_headers = [] {
    std::vector<std::pair<std::string, std::string>> room;
    room.reserve(16);
    return room;
  }();
  bool headers_done = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // Set for a request that carries a body: a redirect to another origin
  // ends the transfer instead, and `refused_redirect` names where it led.
  std::optional<Origin> origin_only;
  std::string refused_redirect;
  // A Transfer-Encoding other than chunked ends the transfer at that header.
  std::optional<std::string> refused_coding;

  // Body bytes that came before the reader asked for them.
  std::string pending = std::exchange(spare_pending(), {});
  std::size_t offset = 0;  // bytes of `pending` already handed out
  std::optional<std::uint64_t> limit;
  std::uint64_t handed_out = 0;  // body bytes given to the reader
  bool over_limit = false;
  // Set while read_pieces() runs: body bytes go to it rather than `pending`,
  // until it has said it wants no more. libcurl hands a body on in pieces
  // of its own sizes; they are gathered in `block` and handed on together
  // once it holds the receive buffer's size or libcurl has done what the
  // socket had for it, so the reader writes a file in large blocks.
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::string* block = nullptr;
  bool sink_full = false;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::shared_ptr<const std::atomic<bool>> ended;

  ~Transfer() {
    // Removing an unfinished transfer closes its connection; a finished one
    // leaves the connection open in the multi handle for the next request.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    // The handle no longer points at the header list once it is back.
    shared->give_back({multi, easy, {}});
    if (header_list) curl_slist_free_all(header_list);
    // Room for what is held before a pause and one more piece of libcurl's.
    if (pending.capacity() <= 2 * kPendingCap) {
      pending.clear();
      spare_pending() = std::move(pending);
    }
  }

  std::size_t available() const { return pending.size() - offset; }

  // Connections are made close-on-exec, so no program the launcher starts
  // holds one. A connection that can't be had for want of a descriptor is
  // remembered: libcurl reports it as a server it couldn't connect to.
  int socket_errno = 0;
  static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    static_cast<Transfer*>(self)->socket_errno = fd == CURL_SOCKET_BAD ? errno : 0;
    return fd;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    // Returning less than was handed in ends the transfer.
    return static_cast<Transfer*>(self)->header_line(std::string_view(data, size * n)) ? size * n : 0;
  }

  // False when the transfer must end here.
  bool header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      block_headers.clear();
      block_status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          block_status = block_status * 10 + (line[i] - '0');
      }
      return true;
    }
    if (line == "\r\n" || line == "\n") {
      const std::string* location = block_header("location");
      bool followed = is_redirect(block_status) && location;
      if (followed && origin_only && !may_follow(*location)) return false;
      if (block_status >= 200 && !followed) {
        status = block_status;
        headers = std::move(block_headers);
        headers_done = true;
      }
      block_headers.clear();
      return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string name = text::ascii_lower(line.substr(0, colon));
    std::string value(text::trim(line.substr(colon + 1)));
    // Refused before a byte of the body is decoded (trailers after the body
    // are no reply's headers).
    if (name == "transfer-encoding" && !headers_done && !only_chunked(value)) {
      refused_coding = std::move(value);
      return false;
    }
    block_headers.emplace_back(std::move(name), std::move(value));
    return true;
  }

  // The last header of the block being read with this (lower-case) name.
  const std::string* block_header(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [k, v] : block_headers)
      if (k == name) found = &v;
    return found;
  }

  // Whether libcurl, about to follow `location` from where it is now, stays
  // within the request's origin.
  bool may_follow(const std::string& location) {
    char* here = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &here);
    auto next = here ? curl_origin(here, &location) : std::nullopt;
    if (next && *next == *origin_only) return true;
    refused_redirect = next ? next->text() : location;
    return false;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->headers_done) return size * n;  // the body of a redirect being followed
    if (t->sink) {
      // Past what the reader wanted: ending the transfer leaves the rest unread.
      if (t->sink_full) return 0;
      // Blocks of at most the receive buffer: what the reader holds unwritten
      // at any moment stays within it.
      std::string_view piece(data, size * n);
      while (!piece.empty() && !t->sink_full) {
        std::size_t room = kReceiveBuffer - t->block->size();
        t->block->append(piece.substr(0, room));
        piece.remove_prefix(std::min(room, piece.size()));
        if (t->block->size() == kReceiveBuffer) t->hand_on_block();
      }
      return size * n;
    }
    if (t->available() >= kPendingCap) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same bytes again on resume
    }
    if (t->offset > 0 && t->offset >= t->pending.size() / 2) {
      t->pending.erase(0, t->offset);
      t->offset = 0;
    }
    t->pending.append(data, size * n);
    return size * n;
  }

  // Hands the gathered body bytes to the sink.
  void hand_on_block() {
    if (block->empty()) return;
    handed_out += block->size();
    if (!(*sink)(*block)) sink_full = true;
    block->clear();
  }

  // Whether the caller's stop, or the end of the sign-in the request
  // carries, ends the transfer.
  bool stopped(const StopCheck& stop) const {
    return (stop && stop()) || (ended && ended->load(std::memory_order_relaxed));
  }

  // Lets libcurl work until `ready` holds or the transfer ended.
  Status drive(const std::function<bool()>& ready, const StopCheck& stop) {
    while (!ready() && !done) {
      if (stopped(stop)) return Error::marked(Marker::cancelled, "cancelled");
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        return Error(curl_multi_strerror(mc));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) break;
      curl_multi_poll(multi, nullptr, 0, stop || ended ? 50 : 1000, nullptr);
    }
    return {};
  }

  Error failure() const {
    if (socket_errno == EMFILE || socket_errno == ENFILE)
      return Error(std::string(kOutOfFiles)).caused_by(platform::os_error_text(socket_errno));
    return transport_error(result, errbuf);
  }
};

// ---- OpenReply ----

OpenReply::OpenReply(std::unique_ptr<Transfer> transfer) : t_(std::move(transfer)) {}
OpenReply::OpenReply(OpenReply&&) noexcept = default;
OpenReply& OpenReply::operator=(OpenReply&&) noexcept = default;
OpenReply::~OpenReply() = default;

int OpenReply::status() const { return t_->status; }

std::optional<std::string> OpenReply::header(std::string_view name) const {
  std::string key = text::ascii_lower(name);
  std::optional<std::string> found;
  for (const auto& [k, v] : t_->headers)
    if (k == key) found = v;
  return found;
}

Result<std::size_t> OpenReply::read(char* buffer, std::size_t size, const StopCheck& stop) {
  Transfer& t = *t_;
  if (t.over_limit) return reply_too_large(*t.limit);
  if (t.available() == 0 && !t.done) {
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    TAVRO_CHECK(t.drive([&] { return t.available() > 0; }, stop));
  }
  if (t.available() == 0) {
    if (t.result != CURLE_OK) return t.failure();
    return std::size_t{0};
  }
  std::size_t n = std::min(size, t.available());
  if (t.limit) {
    // More body than the limit: fail without holding on to any of it.
    if (t.handed_out == *t.limit) {
      t.over_limit = true;
      return reply_too_large(*t.limit);
    }
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *t.limit - t.handed_out));
  }
  std::memcpy(buffer, t.pending.data() + t.offset, n);
  t.offset += n;
  t.handed_out += n;
  return n;
}

Status OpenReply::read_pieces(const std::function<bool(std::string_view)>& take, const StopCheck& stop) {
  Transfer& t = *t_;
  // A limited body goes through read(), which keeps the limit, unless it
  // announced a length within the limit: libcurl hands on no more body than
  // the length announced.
  const std::optional<std::uint64_t> announced = content_length();
  if (t.limit && !(announced && *announced <= *t.limit)) {
    char buffer[64 * 1024];
    for (;;) {
      TAVRO_TRY(std::size_t n, read(buffer, sizeof buffer, stop));
      if (n == 0 || !take(std::string_view(buffer, n))) return {};
    }
  }
  // What arrived with the headers first, in pieces no larger than the rest.
  while (t.available() > 0) {
    std::string_view held(t.pending.data() + t.offset, std::min(t.available(), kReceiveBuffer));
    t.handed_out += held.size();
    t.offset += held.size();
    if (!take(held)) return {};
  }
  t.pending.clear();
  t.offset = 0;
  if (t.done) {
    if (t.result != CURLE_OK) return t.failure();
    return {};
  }
  // One block per thread, kept from body to body: a download worker reads
  // file after file, and memory touched for the first time is dear.
  thread_local std::string block;
  block.clear();
  block.reserve(kReceiveBuffer);
  struct Attach {
    Transfer& t;
    ~Attach() {
      t.sink = nullptr;
      t.block = nullptr;
    }
  } attach{t};
  t.sink = &take;
  t.block = &block;
  t.sink_full = false;
  // Resuming may hand over what libcurl held back at once: the sink is set.
  if (t.paused) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
  // Each round of libcurl's work ends with what it gathered handed on.
  TAVRO_CHECK(t.drive(
      [&] {
        t.hand_on_block();
        return t.sink_full;
      },
      stop));
  if (t.sink_full) return {};
  if (t.result != CURLE_OK) return t.failure();
  return {};
}

std::optional<std::uint64_t> OpenReply::content_length() const {
  auto announced = header("content-length");
  if (!announced || announced->empty() || announced->size() >= 20) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : *announced) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

ReplyLimit OpenReply::limit() const {
  return t_->limit ? ReplyLimit::at_most(*t_->limit) : ReplyLimit::streamed();
}

bool OpenReply::over_limit() const { return t_->over_limit; }

bool OpenReply::timed_out() const { return t_->done && t_->result == CURLE_OPERATION_TIMEDOUT; }

Result<std::string> OpenReply::read_all() {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    TAVRO_TRY(std::size_t n, read(buffer, sizeof buffer));
    if (n == 0) return out;
    out.append(buffer, n);
  }
}

Error reply_too_large(std::uint64_t limit) {
  const std::string size = limit % (1 << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                    : std::to_string(limit >> 10) + " KiB";
  return Error("error decoding response body",
               Error("the service's reply is larger than the " + size + " the launcher reads"));
}

// ---- HttpClient ----

HttpClient::HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  global_init();
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->share = curl_share_init();
  if (!shared->share) return Error("couldn't set up the HTTPS client");
  CURLSH* s = shared->share;
  bool ok = curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return Error("couldn't set up the HTTPS client's shared caches");
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared)));
}

void HttpClient::set_observer(std::function<void(const HttpRequest&)> observer) {
  std::lock_guard guard(shared_->observer_lock);
  shared_->observer = std::move(observer);
}

Result<OpenReply> HttpClient::send(HttpRequest request, const StopCheck& stop) {
  // Nothing goes out with a sign-in that has ended.
  if (request.ended && request.ended->load()) return Error::marked(Marker::cancelled, "cancelled");
  TAVRO_TRY(request.url, shared_->address(request.url));
  {
    std::lock_guard guard(shared_->observer_lock);
    if (shared_->observer) shared_->observer(request);
  }
  auto t = std::make_unique<OpenReply::Transfer>();
  t->shared = shared_;
  t->limit = request.reply_limit.bytes();
  t->ended = std::move(request.ended);
  HttpClient::Shared::Handles handles = shared_->take();
  t->multi = handles.multi;
  t->easy = handles.easy;
  if (!t->multi || !t->easy) return Error("couldn't start an HTTPS request");
  const HttpClientOptions& o = shared_->options;
  CURL* e = t->easy;

  bool typed = false;
  for (const auto& h : request.headers) {
    typed = typed || text::starts_with_ascii_ci(h, "content-type:");
    t->header_list = curl_slist_append(t->header_list, h.c_str());
  }
  // No form content type of libcurl's own, and no wait for "100 Continue",
  // where there is a body to send: a request without one gets neither, and
  // libcurl compares every header it would add with each header given.
  const bool sends_body = request.body || request.method == "POST" || request.method == "PUT";
  if (sends_body && !typed) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  if (sends_body) t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (request.bearer) {
    std::string auth = "Authorization: Bearer " + *request.bearer;
    t->header_list = curl_slist_append(t->header_list, auth.c_str());
  }
  // The URL's own scheme decides where a redirect may lead: an https
  // address never continues in clear.
  bool https = text::starts_with_ascii_ci(request.url, "https:");

  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET") curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // What a request carries in its body (a sign-in code, a log) goes to the
  // service it was meant for and nowhere else, whatever a redirect says.
  if (request.body) t->origin_only = curl_origin(request.url);
  if (sends_body) {
    // A body-less POST or PUT still says "Content-Length: 0".
    t->request_body = std::move(request.body).value_or("");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count() * 1000));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_close.count()));
  if (request.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.stall_limit) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit->count()));
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenReply::Transfer::open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OpenReply::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  // Large reads of the socket: a file's body arrives in big pieces rather
  // than a poll and a receive for every 16 KiB (libcurl's own size).
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OpenReply::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return Error("couldn't start an HTTPS request");
  OpenReply::Transfer& tr = *t;
  TAVRO_CHECK(tr.drive([&] { return tr.headers_done; }, stop));
  if (!tr.headers_done) {
    if (!tr.refused_redirect.empty())
      return Error(std::string(kRefusedRedirect) + " (" + text::utf8_lossy(tr.refused_redirect) +
                   "), where a request that carries data isn't sent");
    if (tr.refused_coding)
      return Error(std::string(kRefusedCoding) + " (" +
                   text::cut_for_message(text::utf8_lossy(*tr.refused_coding), 200) + ")");
    if (tr.result != CURLE_OK) return tr.failure();
    return Error("the server sent no reply");
  }
  OpenReply reply(std::move(t));
  // A body announced longer than the limit fails at its first read.
  if (auto length = reply.content_length(); length && tr.limit && *length > *tr.limit) tr.over_limit = true;
  return reply;
}

bool is_out_of_files(const Error& failure) { return failure.message() == kOutOfFiles; }

bool is_refused_answer(const Error& failure) {
  return failure.message().starts_with(kRefusedRedirect) || failure.message().starts_with(kRefusedCoding);
}

}  // namespace tavro::service
