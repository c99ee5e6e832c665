#include "launcher/service/rest.h"

#include <algorithm>

#include "common/text/text.h"
#include "common/url/url.h"
#include "launcher/core/errors.h"

namespace tavro::service {

Endpoint endpoint(std::string method, std::string path, std::chrono::milliseconds timeout, ReplyLimit limit) {
  Endpoint e{.method = std::move(method), .path = std::move(path), .reply_limit = limit};
  e.timeout = timeout;
  return e;
}

Endpoint with_json(Endpoint endpoint, const json::Out& body) {
  // Bytes that are not UTF-8 (a game log, say) go out as U+FFFD.
  endpoint.body = body.dump(-1, ' ', false, json::Out::error_handler_t::replace);
  endpoint.content_type = "application/json";
  return endpoint;
}

HttpRequest build_request(const ApiClient& api, Endpoint endpoint) {
  HttpRequest r{.method = std::move(endpoint.method),
                .url = api.base_url + std::string(kApiPrefix) + endpoint.path,
                .reply_limit = endpoint.reply_limit};
  r.headers = std::move(endpoint.headers);
  if (endpoint.content_type) r.headers.push_back("Content-Type: " + *endpoint.content_type);
  r.bearer = api.token;
  r.ended = api.sign_in_ended;
  r.body = std::move(endpoint.body);
  r.timeout = endpoint.timeout;
  r.stall_limit = endpoint.stall_limit;
  return r;
}

Result<OpenReply> send_raw(const ApiClient& api, Endpoint endpoint, const StopCheck& stop) {
  if (!api.http) return Error("no HTTPS client");
  return api.http->send(build_request(api, std::move(endpoint)), stop);
}

Result<OpenReply> send(const ApiClient& api, Endpoint endpoint, const StopCheck& stop) {
  auto reply = send_raw(api, std::move(endpoint), stop);
  if (reply) return reply;
  // The caller's stop is no failure of the community's.
  if (reply.error().is(Marker::cancelled)) return reply;
  // A refused answer is an answer, not the community being out of reach.
  if (is_refused_answer(reply.error())) return Error("refused the answer from " + api.base_url, reply.error());
  // Nor is a request that never left for want of a descriptor.
  if (is_out_of_files(reply.error())) return reply;
  return Error("couldn't reach " + api.base_url, reply.error());
}

bool says_unreached(std::string_view text, std::string_view base_url) {
  const std::string layer = "couldn't reach " + std::string(base_url);
  for (std::size_t at = text.find(layer); at != std::string_view::npos; at = text.find(layer, at + 1)) {
    const bool starts = at == 0 || text.substr(0, at).ends_with(": ");
    const std::string_view after = text.substr(at + layer.size());
    if (starts && (after.empty() || after.starts_with(": "))) return true;
  }
  return false;
}

namespace {

// What an error answer says, and whether the service wrote it for the
// purpose: the "error" text of a JSON object, not just the body as it came.
struct ErrorDetail {
  std::string text;
  bool own_words = false;
};
ErrorDetail error_detail(OpenReply reply);

}  // namespace

Result<OpenReply> check_response(OpenReply reply, std::string_view label, std::string_view doing) {
  int status = reply.status();
  if (status >= 200 && status <= 299) return reply;
  if (status == 401) return core::unauthorized();
  if (status == 404)
    return Error(std::string(label) + " isn't available (the launcher may be turned off on this server)");
  ErrorDetail detail = error_detail(std::move(reply));
  Error failure(std::string(doing) + " " + std::string(label) + " failed: HTTP " + std::to_string(status) + " " + detail.text);
  // A request the service refused, with its reason in its own words: the
  // player reads the reason, not a report of a failed load.
  if (status >= 400 && status <= 499 && detail.own_words && !text::trim(detail.text).empty())
    return std::move(failure).with_player_words(std::move(detail.text));
  return failure;
}

namespace {

// Up to `limit` bytes of the body; `whole` tells whether that was all of it.
Result<std::string> read_up_to(OpenReply& reply, std::size_t limit, bool& whole) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    TAVRO_TRY(std::size_t n, reply.read(buf, sizeof buf));
    if (n == 0) {
      whole = true;
      return out;
    }
    if (out.size() + n > limit) {
      out.append(buf, limit - out.size());
      whole = false;
      return out;
    }
    out.append(buf, n);
  }
}

}  // namespace

Result<std::string> read_body(OpenReply& reply, const StopCheck& stop) {
  std::string out;
  TAVRO_CHECK(read_body_into(reply, out, {}, stop));
  return out;
}

Status read_body_into(OpenReply& reply, std::string& out, const std::function<void(std::string_view)>& arrived,
                      const StopCheck& stop) {
  out.clear();
  // Room for the whole text at once: a large manifest never holds two copies
  // while its text grows, and never moves. A length above the limit fails
  // at the first read.
  auto limit = reply.limit().bytes();
  auto length = reply.content_length();
  bool in_place = limit && length && *length <= *limit;
  if (in_place) {
    out.reserve(static_cast<std::size_t>(*length));
    // The body as it arrives, each piece copied once, into its room (a 24 MB
    // manifest was copied three times over on its way in).
    bool over = false;
    TAVRO_CHECK(reply.read_pieces([&](std::string_view piece) {
      if (out.size() + piece.size() > *limit) {
        over = true;
        return false;
      }
      if (in_place && out.size() + piece.size() > out.capacity()) {
        // More than announced: the text is about to move.
        in_place = false;
        if (arrived) arrived({});
      }
      out.append(piece);
      if (in_place && arrived) arrived(out);
      return true;
    }, stop));
    if (over) return reply_too_large(*limit);
    return {};
  }
  char buf[64 * 1024];
  for (;;) {
    TAVRO_TRY(std::size_t n, reply.read(buf, sizeof buf, stop));  // the reply holds to its limit
    if (n == 0) return {};
    if (in_place && out.size() + n > out.capacity()) {
      // More than announced: the text is about to move.
      in_place = false;
      if (arrived) arrived({});
    }
    out.append(buf, n);
    if (in_place && arrived) arrived(out);
  }
}

namespace {

ErrorDetail error_detail(OpenReply reply) {
  bool whole = false;
  auto text = read_up_to(reply, kErrorBodyLimit, whole);
  if (!text) return {};
  if (whole) {
    if (auto v = json::parse(*text); v && v->is_object()) {
      if (const json::Value* e = v->find("error"); e && e->is_string())
        return {text::cut_for_message(e->as_string(), kErrorDetailLimit), true};
    }
  }
  // The service's own text enters here: whatever holds it from now on (a
  // status record, the page, the log) gets UTF-8.
  return {text::cut_for_message(text::utf8_lossy(*text), kErrorDetailLimit)};
}

}  // namespace

std::string error_message_from_body(OpenReply reply) { return error_detail(std::move(reply)).text; }

Error decoding_error(const Error& cause) { return Error("error decoding response body", cause); }

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Error invalid_address_error(const Error& cause) { return Error("that isn't a valid web address", cause); }

Result<std::string> validate_community_address(std::string_view typed) {
  std::string address(text::trim(typed));
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.empty()) return Error("enter your community's Tavro address");
  if (address.find("://") == std::string::npos) address = "https://" + address;
  auto parsed = url::parse(address);
  if (!parsed) return invalid_address_error(parsed.error());
  bool has_host = parsed->host() && !parsed->host()->empty();
  bool secure = parsed->scheme() == "https" || (parsed->scheme() == "http" && url::is_loopback_host(*parsed));
  if (!has_host || !secure) return Error("the address must start with https://");
  return address;
}

Result<ApiClient> api_for_url(std::string address, std::optional<std::string> token) {
  TAVRO_TRY(auto http, HttpClient::create());
  return new_api_client(std::move(address), std::move(http), std::move(token));
}

}  // namespace tavro::service
