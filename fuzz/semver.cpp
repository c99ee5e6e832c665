// Versions as a community serves them. The input is up to three lines, each
// a version: one that reads is written back as the very text it was read
// from; the order over any three of them is a strong total order
// (antisymmetric, transitive, equal only for the same text), and the served
// form with its "v" and blanks compares the same.
#include <array>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "launcher/update/semver.h"

using namespace tavro;
using namespace tavro::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  std::vector<std::string_view> texts;
  std::vector<SemVer> versions;
  for (int i = 0; i < 3; ++i) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    auto v = parse_semver(line);
    if (!v) {
      fuzz::require(!v.error().to_string().empty(), "a refused version says why");
    } else {
      fuzz::require(to_string(*v) == line, "a version is written as the text it was read from");
      texts.push_back(line);
      versions.push_back(std::move(*v));
    }
    if (eol == std::string_view::npos) break;
  }

  const std::size_t n = versions.size();
  for (std::size_t i = 0; i < n; ++i) {
    const SemVer& a = versions[i];
    fuzz::require((a <=> a) == 0, "a version equals itself");
    for (std::size_t j = 0; j < n; ++j) {
      const SemVer& b = versions[j];
      const auto ab = a <=> b;
      const auto ba = b <=> a;
      fuzz::require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "the order is antisymmetric");
      fuzz::require((ab == 0) == (texts[i] == texts[j]), "versions are equal only when their texts are");
      const std::string served_a = " v" + std::string(texts[i]) + "\t";
      const std::string served_b = "vv" + std::string(texts[j]);
      fuzz::require(is_newer_version(served_a, served_b) == (ab > 0), "the served form compares the same");
      for (std::size_t k = 0; k < n; ++k) {
        const SemVer& c = versions[k];
        if (ab <= 0 && (b <=> c) <= 0) fuzz::require((a <=> c) <= 0, "the order is transitive");
        if (ab < 0 && (b <=> c) < 0) fuzz::require((a <=> c) < 0, "the strict order is transitive");
      }
    }
  }
  return 0;
}
