#include "radio_plugin/clip/clip.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/text/text.h"

namespace tavro::radio {

namespace {

// The marker's prefix is kept in two pieces, each a string literal with its
// own terminator, so a program holding this reader never holds the 20 bytes
// in one run: the prefix only occurs where a real marker is.
constexpr std::string_view kMarkerHead = "TAVRO-RADIO-VERS";
constexpr std::string_view kMarkerTail = "ION=";
constexpr std::size_t kMarkerPrefixSize = kMarkerHead.size() + kMarkerTail.size();
constexpr std::size_t kMaxVersionText = 32;  // bytes looked at for the NUL

std::size_t find_marker(std::string_view bytes) {
  for (std::size_t at = bytes.find(kMarkerHead); at != std::string_view::npos;
       at = bytes.find(kMarkerHead, at + 1)) {
    if (bytes.substr(at + kMarkerHead.size(), kMarkerTail.size()) == kMarkerTail) return at;
  }
  return std::string_view::npos;
}

// An unsigned 64-bit decimal: one optional "+", then digits only.
std::optional<std::uint64_t> version_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

}  // namespace

std::optional<PluginVersion> parse_version_marker(std::string_view bytes) {
  if (bytes.size() < kMarkerPrefixSize) return std::nullopt;
  const std::size_t at = find_marker(bytes);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view after = bytes.substr(at + kMarkerPrefixSize);
  const std::size_t nul = after.substr(0, kMaxVersionText).find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const std::string_view version = after.substr(0, nul);
  if (!text::is_utf8(version)) return std::nullopt;

  std::uint64_t parts[3] = {};
  std::string_view rest = version;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos && i < 2) return std::nullopt;
    auto n = version_number(rest.substr(0, dot));
    if (!n) return std::nullopt;
    parts[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return PluginVersion{parts[0], parts[1], parts[2]};
}

std::vector<std::int16_t> normalise_clip(std::span<const std::int16_t> samples) {
  const std::size_t n = samples.size();
  if (n == 0) return {};
  double sum = 0.0;
  int peak = 0;
  for (std::int16_t s : samples) {
    const double x = s;
    sum += x * x;
    peak = std::max(peak, std::abs(static_cast<int>(s)));
  }
  const double rms = std::sqrt(sum / static_cast<double>(n));
  const double level = 20.0 * std::log10(std::max(rms, 1.0) * (1.0 / 32768.0));
  double gain = std::pow(10.0, (-20.0 - level) / 20.0);
  gain = std::min(gain, 31.622776601683793);  // +30 dB
  gain = std::min(gain, 32000.0 / static_cast<double>(std::max(peak, 1)));
  gain = std::max(gain, 1.0);

  std::vector<std::int16_t> out;
  out.reserve(n);
  for (std::int16_t s : samples) {
    const double scaled = std::round(static_cast<double>(s) * gain);  // halves away from zero
    out.push_back(static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0)));
  }
  return out;
}

std::string encode_wav(std::span<const std::int16_t> samples) {
  // The size fields are 32 bits wide and wrap; callers pass a few hundred
  // thousand samples at most.
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + samples.size() * 2);
  out += "RIFF";
  put_u32(out, 36 + data_bytes);
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);     // format chunk size
  put_u16(out, 1);      // PCM
  put_u16(out, 1);      // channels
  put_u32(out, 16000);  // samples per second
  put_u32(out, 32000);  // bytes per second
  put_u16(out, 2);      // bytes per sample frame
  put_u16(out, 16);     // bits per sample
  out += "data";
  put_u32(out, data_bytes);
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

}  // namespace tavro::radio
