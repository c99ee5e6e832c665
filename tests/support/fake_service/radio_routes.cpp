// The fake's radio endpoints: they take a clip or a report only in the exact
// shape the radio writers (the plugin's direct mode and the launcher's
// relay) must send, so a writer that sends anything else fails its test.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "common/json/value.h"
#include "tests/support/fake_service/fake_impl.h"

namespace tavro::test {

namespace {

std::uint32_t u32_at(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::uint16_t u16_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// A WAV file of 16 kHz mono signed 16-bit samples: one format chunk, one
// data chunk, sizes that agree with the file's length.
bool is_radio_wav(std::string_view b) {
  if (b.size() < 44 || (b.size() - 44) % 2 != 0) return false;
  const auto data = static_cast<std::uint32_t>(b.size() - 44);
  return b.substr(0, 4) == "RIFF" && u32_at(b, 4) == 36 + data && b.substr(8, 4) == "WAVE" &&
         b.substr(12, 4) == "fmt " && u32_at(b, 16) == 16 && u16_at(b, 20) == 1 && u16_at(b, 22) == 1 &&
         u32_at(b, 24) == 16000 && u32_at(b, 28) == 32000 && u16_at(b, 32) == 2 && u16_at(b, 34) == 16 &&
         b.substr(36, 4) == "data" && u32_at(b, 40) == data;
}

bool is_signed_decimal(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Exactly the seven members of the report, each once and of its type.
bool is_radio_report(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return false;
  const json::Object& members = v->as_object();
  if (members.size() != 7) return false;
  constexpr std::array<std::string_view, 4> flags = {"armed", "available", "notice_seen", "plugin_connected"};
  for (std::string_view f : flags) {
    const json::Value* m = v->find(f);
    if (!m || !m->is_bool()) return false;
  }
  const json::Value* error = v->find("error");
  const json::Value* os = v->find("os");
  const json::Value* sent = v->find("sent");
  return error && (error->is_null() || error->is_string()) && os && os->is_string() && sent && sent->is_integer() &&
         !sent->as_integer().negative && !sent->as_integer().overflow;
}

}  // namespace

std::optional<Reply> FakeCommunity::Impl::radio_endpoint(const Incoming& in) {
  if (in.method != "POST") return std::nullopt;
  constexpr std::string_view kClips = "/radio/clips/";
  if (in.route.starts_with(kClips)) {
    if (!is_signed_decimal(std::string_view(in.route).substr(kClips.size())))
      return Reply::error(404, "a clip is posted to /radio/clips/{started_ms}");
    if (in.content_type != "audio/wav") return Reply::error(415, "a clip is sent as audio/wav");
    if (!is_radio_wav(in.body)) return Reply::error(400, "the clip is not a 16 kHz mono 16-bit WAV file");
    return Reply::empty(204);
  }
  if (in.route == "/radio/report") {
    if (in.content_type != "application/json") return Reply::error(415, "the report is sent as application/json");
    if (!is_radio_report(in.body)) return Reply::error(400, "the report is not the radio report record");
    return Reply::empty(204);
  }
  return std::nullopt;
}

}  // namespace tavro::test
