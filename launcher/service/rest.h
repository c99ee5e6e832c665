// How every request to the community service is made and how it fails: the
// request address, the bearer token, JSON bodies, the per-request time-out,
// the error of a request that got no reply, the status check with its texts,
// and the reading of a reply body into a record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.h"
#include "common/result.h"
#include "launcher/service/api_client.h"
#include "launcher/service/http_client.h"

namespace tavro::service {

// Every path of the service lies below the community address plus this.
inline constexpr std::string_view kApiPrefix = "/api/launcher/v1";

// How much of a reply body the launcher reads, by kind: an endless or
// absurd reply fails instead of filling the memory, the page or the log.
inline constexpr ReplyLimit kRecordReply = ReplyLimit::at_most(8 << 20);  // servers, sessions, profile ...
// A mod's file list follows what a mod may hold: up to about a million
// files, each record a digest, a size and its path, some 110 bytes and the
// path's: 256 bytes a record on average lets a million files have paths of
// up to about 150 bytes (a million 24-byte paths take 122 MB).
inline constexpr std::uint64_t kManifestFiles = 1 << 20;
inline constexpr std::uint64_t kManifestRecordBytes = 256;
inline constexpr ReplyLimit kManifestReply = ReplyLimit::at_most(kManifestFiles * kManifestRecordBytes);
// A file written to disk as it arrives, which its reader stops at the size
// its list gives.
inline constexpr ReplyLimit kFileDownload = ReplyLimit::streamed();
inline constexpr std::size_t kErrorBodyLimit = 64 << 10;   // read of an error answer
inline constexpr std::size_t kErrorDetailLimit = 4 << 10;  // its text in a message

// One request of an endpoint.
struct Endpoint {
  std::string method = "GET";
  // Begins with "/"; variable segments are already percent-encoded.
  std::string path;
  // Has no default: every request says how much of its reply may be read.
  ReplyLimit reply_limit;
  std::optional<std::string> body{};
  // "Content-Type" of the body; JSON bodies get "application/json".
  std::optional<std::string> content_type{};
  std::vector<std::string> headers{};
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::chrono::seconds> stall_limit{};
};

// A request of `method` to `path` with a time-out and a limit on its reply.
Endpoint endpoint(std::string method, std::string path, std::chrono::milliseconds timeout, ReplyLimit limit);

// `endpoint` with the body as compact JSON.
Endpoint with_json(Endpoint endpoint, const json::Out& body);

// The request as the HTTPS client sends it: the address, the token.
HttpRequest build_request(const ApiClient& api, Endpoint endpoint);

// Sends; a request that got no reply fails with the HTTPS client's error.
Result<OpenReply> send_raw(const ApiClient& api, Endpoint endpoint, const StopCheck& stop = {});
// Sends; a request that got no reply fails with "couldn't reach <address>"
// and the HTTPS client's error as its cause, one whose answer the client
// refused with "refused the answer from <address>" and the reason. `stop`
// turning true fails it marked cancelled, as send_raw does.
Result<OpenReply> send(const ApiClient& api, Endpoint endpoint, const StopCheck& stop = {});

// Whether a failure's text (as Error::to_string writes it) says that a
// request got no reply from the community at `base_url`: the layer
// "couldn't reach <base_url>" that send() words, at the start or as a cause.
bool says_unreached(std::string_view text, std::string_view base_url);

// Status 200-299 passes the reply on; 401 is the refused sign-in; 404 says
// what isn't available; anything else "<doing> <label> failed: HTTP <n>
// <detail>", where `doing` names what the request did ("loading", or
// "saving" for a request that stores something).
// A refusal (another 4xx) whose detail is the "error" text of a JSON object
// carries that text as the player's words.
Result<OpenReply> check_response(OpenReply reply, std::string_view label, std::string_view doing = "loading");

// The whole body within the request's limit; the transfer's own error when
// it cannot be read to its end; "error decoding response body: the service's
// reply is larger than the N MiB the launcher reads" (also when the announced
// length says so up front); `stop` turning true while it waits fails it
// marked cancelled.
Result<std::string> read_body(OpenReply& reply, const StopCheck& stop = {});

// read_body into `out`, handing `arrived` the text so far after each read
// when its room could be made at once (its length announced, within the
// limit): the text then grows where it is, so a reader may work on what
// arrived while the rest comes. Should more than the announced length come,
// `arrived` gets an empty view before the text moves: what it was handed
// is no longer to be read, and nothing more comes to it. `stop` ends the
// read as it does a send.
Status read_body_into(OpenReply& reply, std::string& out, const std::function<void(std::string_view)>& arrived,
                      const StopCheck& stop = {});

// The "error" string of a JSON object body, else the whole body text as UTF-8
// (U+FFFD for bytes that are not; empty when it cannot be read), cut to
// kErrorDetailLimit.
std::string error_message_from_body(OpenReply reply);

// Reads the whole body and maps it onto T. A body that does not map, that is
// longer than the request's limit or that did not arrive within the
// request's time-out fails with "error decoding response body" and the
// cause; one cut short otherwise fails with the transfer's own error (the
// connection closed early), one stopped by `stop` as cancelled.
Error decoding_error(const Error& cause);
template <class T>
Result<T> decode_body(OpenReply reply, const StopCheck& stop = {}) {
  auto text = read_body(reply, stop);
  if (!text) return reply.timed_out() ? decoding_error(text.error()) : std::move(text).error();
  auto record = json::from_text<T>(*text);
  if (!record) return decoding_error(record.error());
  return record;
}

// decode_body with a decoder that works on the text as it arrives: a
// Decoder is made for the body, hears arrived(text so far) as read_body_into
// gives it, then bool finish(whole text, T&), which must take exactly the
// texts json::from_text<T> takes, as the same record. Every failure is
// decode_body's, word for word.
template <class T, class Decoder>
Result<T> decode_body_as_it_arrives(OpenReply reply, const StopCheck& stop = {}) {
  std::string text;
  Status read;
  {
    Decoder decoder;  // made after the text: it has done with the text before the text goes
    read = read_body_into(reply, text, [&](std::string_view so_far) { decoder.arrived(so_far); }, stop);
    if (read) {
      T out{};
      if (decoder.finish(text, out)) return out;
    }
  }
  if (!read) return reply.timed_out() ? decoding_error(read.error()) : std::move(read).error();
  auto record = json::from_text<T>(text);  // the reason, as every record words it
  if (!record) return decoding_error(record.error());
  return record;
}

// A record request: send (no reply: "couldn't reach"), check the status
// with `label`, decode the body. `stop` ends it while it waits for the
// reply or its body (a failure marked cancelled).
template <class T>
Result<T> fetch_record(const ApiClient& api, Endpoint endpoint, std::string_view label, const StopCheck& stop = {}) {
  TAVRO_TRY(OpenReply reply, send(api, std::move(endpoint), stop));
  TAVRO_TRY(OpenReply ok, check_response(std::move(reply), label));
  return decode_body<T>(std::move(ok), stop);
}

// The same, the body decoded as it arrives (decode_body_as_it_arrives).
template <class T, class Decoder>
Result<T> fetch_record_as_it_arrives(const ApiClient& api, Endpoint endpoint, std::string_view label,
                                     const StopCheck& stop = {}) {
  TAVRO_TRY(OpenReply reply, send(api, std::move(endpoint), stop));
  TAVRO_TRY(OpenReply ok, check_response(std::move(reply), label));
  return decode_body_as_it_arrives<T, Decoder>(std::move(ok), stop);
}

// Letters, digits and "-._~@" stay; every other byte of the UTF-8 text
// becomes "%XX" (upper-case hex). For one path segment or query value.
std::string percent_encode(std::string_view text);

// The community address as the player typed it, checked: blanks and every
// trailing "/" removed, "https://" put in front when no scheme is given; it
// must be a web address with a host, https, or http to this machine only
// (so a token never crosses the network in clear). Letter case, port and
// path stay as typed.
Result<std::string> validate_community_address(std::string_view typed);
// "that isn't a valid web address", caused by the parser's description.
Error invalid_address_error(const Error& cause);

// A client for an address of its own, on a new HTTPS client (not the shared one).
Result<ApiClient> api_for_url(std::string address, std::optional<std::string> token = std::nullopt);

}  // namespace tavro::service
