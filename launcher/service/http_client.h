// The launcher's HTTPS client (libcurl). One client serves the whole process:
// its connection cache, DNS cache and TLS sessions are shared by every
// request on any thread. A request's reply is handed back as soon as its
// status line and headers have arrived (an open reply); the caller reads the
// body in pieces, or whole, and may drop the reply at any moment, which ends
// the transfer at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tavro::service {

// Asked often while a send or a read waits for the network; true ends the
// wait at once with a failure carrying the cancelled marker. The caller
// tells a pause from a cancel by its own flags.
using StopCheck = std::function<bool()>;

// How much of a reply's body may be read. Every request names its limit, so
// no reply is ever read without one.
class ReplyLimit {
 public:
  // Reading past `bytes` fails with reply_too_large(bytes).
  static constexpr ReplyLimit at_most(std::uint64_t bytes) { return ReplyLimit(bytes); }
  // A body its reader takes in pieces and writes out as they come (a
  // download to disk): the reader decides where it ends.
  static constexpr ReplyLimit streamed() { return ReplyLimit(std::nullopt); }

  constexpr std::optional<std::uint64_t> bytes() const { return bytes_; }
  bool operator==(const ReplyLimit&) const = default;

 private:
  constexpr explicit ReplyLimit(std::optional<std::uint64_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint64_t> bytes_;
};

// "error decoding response body: the service's reply is larger than the N MiB
// the launcher reads".
Error reply_too_large(std::uint64_t limit);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Has no default: a request can't be made without saying it.
  ReplyLimit reply_limit;
  // Extra header lines, "Name: value".
  std::vector<std::string> headers{};
  // Sent as "Authorization: Bearer <token>", and never to another host,
  // port or scheme when the service redirects.
  std::optional<std::string> bearer{};
  // Once set, the request ends as a stop check ends it, wherever it waits:
  // the sign-in whose token it carries was forgotten.
  std::shared_ptr<const std::atomic<bool>> ended{};
  std::optional<std::string> body{};
  // Bounds the whole exchange: connecting, sending, the status line and the
  // reading of the body to its end. None: only the connect time-out applies.
  std::optional<std::chrono::milliseconds> timeout{};
  // A transfer that receives nothing for this long fails.
  std::optional<std::chrono::seconds> stall_limit{};
};

class OpenReply {
 public:
  struct Transfer;
  explicit OpenReply(std::unique_ptr<Transfer> transfer);
  OpenReply(OpenReply&&) noexcept;
  OpenReply& operator=(OpenReply&&) noexcept;
  ~OpenReply();  // abandons the transfer when the body was not read to its end

  int status() const;
  // The last header of that name (letter case ignored), value trimmed.
  std::optional<std::string> header(std::string_view name) const;

  // Up to `size` bytes of the body; 0 at its end. A transport failure
  // (time-out, stall, connection lost, truncated body) is an error, and so
  // is a body longer than the request's limit: at once when its announced
  // length says so, else once the limit is handed out.
  Result<std::size_t> read(char* buffer, std::size_t size, const StopCheck& stop = {});
  // The body handed to `take` piece by piece as it arrives, each piece
  // straight from the receive buffer (a view valid during the call only),
  // until the body ends or `take` returns false: the rest is left unread.
  // It goes on where read() left off; failures are those of read(), and a
  // reply with a limit keeps it.
  Status read_pieces(const std::function<bool(std::string_view piece)>& take, const StopCheck& stop = {});
  // The rest of the body, within the request's limit.
  Result<std::string> read_all();

  // The length the reply announces, when it gives a plain number.
  std::optional<std::uint64_t> content_length() const;
  ReplyLimit limit() const;
  // Whether the body is longer than the limit: as announced, or as read.
  bool over_limit() const;
  // Whether the transfer ended by its time-out or stall limit.
  bool timed_out() const;

 private:
  std::unique_ptr<Transfer> t_;
};

struct HttpClientOptions {
  std::string user_agent = "tavro-launcher/1.0.0";
  std::chrono::seconds connect_timeout{15};
  // Pooled connections idle for longer are closed instead of reused.
  std::chrono::seconds idle_close{45};
};

class HttpClient {
 public:
  struct Shared;
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});
  ~HttpClient();

  // Sends the request and waits for the status line and headers. Any status
  // is a reply; only a request that got none fails, or one whose answer the
  // client refused (is_refused_answer): a redirect it doesn't follow, or a
  // Transfer-Encoding other than chunked, refused at that header.
  Result<OpenReply> send(HttpRequest request, const StopCheck& stop = {});

  // Sees every request before it is sent (tests check what was asked).
  void set_observer(std::function<void(const HttpRequest&)> observer);

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// Whether a failed send did get an answer: a redirect of a request that
// carries data to another address, which the client doesn't follow, or a
// reply in a transfer coding other than chunked, which it doesn't decode.
bool is_refused_answer(const Error& failure);

// Whether a failed send never left the launcher because it had no file
// descriptor for the connection: "the launcher ran out of open files", no
// fault of the community's.
bool is_out_of_files(const Error& failure);

}  // namespace tavro::service
