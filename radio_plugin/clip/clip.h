// The clip helpers both the plugin and the launcher use: reading the plugin
// version from a plugin library's bytes, bringing a cut radio call to a
// common loudness, and wrapping it as a WAV file.
//
// Samples are signed 16-bit, mono, 16 000 per second, in time order: the
// format of the plugin's capture ring and of a cut.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::radio {

struct PluginVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // By major, then minor, then patch.
  auto operator<=>(const PluginVersion&) const = default;
};

// The version in the marker "TAVRO-RADIO-VERSION=" + version + NUL that the
// plugin library carries among its constant data. Only the first marker in
// `bytes` counts; the version text is at most 31 bytes before its NUL and
// holds at least three dot-separated unsigned decimal numbers (pieces after
// the third are not looked at). None when there is no readable marker.
std::optional<PluginVersion> parse_version_marker(std::string_view bytes);

// The samples scaled so that their RMS level sits at -20 dBFS, with the gain
// capped at +30 dB and at what puts the loudest sample at 32000, and never
// below 1: a clip is never made quieter. Same length as the input.
std::vector<std::int16_t> normalise_clip(std::span<const std::int16_t> samples);

// A complete WAV file (RIFF, one PCM "fmt " chunk and one "data" chunk) of
// 16 kHz mono 16-bit samples: 44 + 2n bytes.
std::string encode_wav(std::span<const std::int16_t> samples);

}  // namespace tavro::radio
