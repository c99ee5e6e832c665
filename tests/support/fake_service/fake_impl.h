// Inside of FakeCommunity, shared by its two source files: the server and
// its scripting (fake_community.cpp) and the endpoints with logic of their
// own (endpoints.cpp).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service/fake_community.h"

namespace tavro::test {

using Doc = nlohmann::ordered_json;

// One answer before it is written out.
struct Reply {
  int status = 200;
  std::string content_type;  // none when empty
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;  // the slice of `data` that is sent
  std::size_t length = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply with_body(int status, std::string body, std::string content_type);
  static Reply json(int status, std::string body);
  static Reply error(int status, std::string_view message);  // {"error": message}
  static Reply empty(int status);
};

// The parts of a request the endpoints look at.
struct Incoming {
  std::string method;
  std::string route;  // each segment percent-decoded
  bool api = false;                   // under /api/launcher/v1
  std::multimap<std::string, std::string> query;
  std::string body;
  std::string bearer;  // the bearer token, "" when none
  std::string content_type;  // the Content-Type header, "" when none
  std::string range;   // the Range header, "" when none

  // The last value of a query parameter, or none.
  std::optional<std::string> param(std::string_view name) const;
};

struct StoredBody {
  std::string body;
  std::string content_type;
};

struct StoredFile {
  std::shared_ptr<const std::string> bytes;
  std::string content_type;
};

struct PendingSignIn {
  std::string challenge;
  std::optional<std::string> scope;
};

struct FakeCommunity::Impl {
  explicit Impl(std::uint16_t port);
  ~Impl();

  // ---- server
  void handle(const httplib::Request& req, httplib::Response& res);
  Reply answer(const Incoming& in, bool ignore_range);
  void write(httplib::Response& res, Reply reply, const std::optional<Fault>& fault, std::uint64_t generation);
  // A body of `total` bytes made as it goes out (Fault::generated).
  void write_generated(httplib::Response& res, std::uint64_t total);
  // Waits up to `d`, less when a release() after `generation` or the end of
  // the server comes; false when the server is ending.
  bool hold(std::chrono::milliseconds d, std::uint64_t generation);
  // Waits `d`, less when the server ends; false when it is ending.
  bool rest(std::chrono::milliseconds d);

  // ---- endpoints with logic (endpoints.cpp); none when the route has none
  std::optional<Reply> endpoint(const Incoming& in);
  Reply sign_in_page(const Incoming& in);
  Reply token_exchange(const Incoming& in);
  Reply getting_started_report(const Incoming& in);
  Reply teamspeak_send_code(const Incoming& in);
  Reply teamspeak_confirm(const Incoming& in);
  Reply teamspeak_unlink();
  Reply radio_consent(const Incoming& in);
  // The sessions document with each mission's digest made anew (shift_session_digests).
  Reply sessions_with_new_digests();
  // The editor's endpoints (editor_routes.cpp).
  std::optional<Reply> editor_endpoint(const Incoming& in);
  Reply eden_poll();
  void set_default_documents();
  // The radio uploads and report (radio_routes.cpp); none for other routes.
  std::optional<Reply> radio_endpoint(const Incoming& in);

  // ---- state, all under `mu`
  std::optional<StoredBody> stored_body(const std::string& route) const;
  std::string document(const std::string& route) const;  // the body, "" when none
  void set_document(const std::string& route, std::string body);
  // Parses the stored document of `route`, lets `change` edit it and stores
  // the result, all under one lock; the new text, or none when the stored
  // body is not JSON or `change` refused.
  std::optional<std::string> update_document(const std::string& route, const std::function<bool(Doc&)>& change);
  Reply serve(const StoredFile& file, const std::string& range, bool ignore_range) const;

  mutable std::mutex mu;
  std::condition_variable cv;  // holds, eden jobs, the end
  std::uint64_t release_generation = 0;
  bool stopping = false;
  bool pool_ready = false;  // the server's workers are all there

  std::map<std::string, StoredBody, std::less<>> bodies;
  std::map<std::string, StoredFile, std::less<>> files;
  std::set<std::string, std::less<>> tokens;
  std::map<std::string, PendingSignIn, std::less<>> sign_ins;  // by code
  std::optional<std::pair<std::int64_t, std::string>> teamspeak_pending;  // clid, nickname
  std::deque<std::string> eden_jobs;
  // GET /sessions answers with new digests; how many it answered so.
  bool shifting_digests = false;
  std::uint64_t digests_given = 0;
  std::chrono::milliseconds eden_poll_hold{std::chrono::seconds(20)};
  std::vector<std::pair<std::string, Fault>> faults;  // newest last
  std::deque<RecordedRequest> records;
  std::map<std::string, std::size_t, std::less<>> counts;
  std::size_t delayed = 0;       // requests in a Fault::delay now
  std::size_t most_delayed = 0;  // the most there were at once

  httplib::Server server;
  std::uint16_t port = 0;
  std::thread thread;
};

std::string sha256_raw(std::string_view bytes);
// Compact JSON text; text that is not UTF-8 is mended rather than refused.
std::string dump(const Doc& d);
bool route_matches(std::string_view pattern, std::string_view route);
std::string iso_utc(std::chrono::system_clock::time_point t);
// Percent-decodes; "+" becomes a blank only when `plus_is_space`.
std::string percent_decode(std::string_view s, bool plus_is_space);
// Encodes a query value (RFC 3986 unreserved characters stay).
std::string query_encode(std::string_view s);

}  // namespace tavro::test
