/*
 * Builds the PBO archive in memory and brings the mod folder in line with it and the built-in DLL
 * image. install_eden_mod creates the folders, packs the addon texts with pack_pbo and passes each
 * result to write_if_changed, which leaves a file alone when its bytes already match. Packing
 * reads no clock, so equal texts give equal bytes at every start.
 */
#include "launcher/eden/eden_mod.h"

#include <openssl/evp.h>

#include <cstdint>

#include "launcher/platform/files.h"

namespace tavro::eden {

namespace fs = std::filesystem;

namespace {

// Low byte first on any host: 0x56657273 becomes 73 72 65 56, which reads "sreV".
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_text(std::string& out, std::string_view text) {
  out.append(text);
  out += '\0';
}

std::string sha1(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), n);
}

}  // namespace

std::string pack_pbo(std::string_view prefix, const std::vector<PboEntry>& files) {
  constexpr std::uint32_t kVersionEntry = 0x56657273;  // "sreV" on disk
  std::string out;
  out += '\0';
  put_u32(out, kVersionEntry);
  for (int i = 0; i < 4; ++i) put_u32(out, 0);
  put_text(out, "prefix");
  put_text(out, prefix);
  out += '\0';
  // Entries carry sizes but no offsets, so the data loop below must keep this order.
  for (const auto& f : files) {
    std::string name = f.name;
    for (char& c : name)
      if (c == '/') c = '\\';
    put_text(out, name);
    const auto size = static_cast<std::uint32_t>(f.data.size());
    put_u32(out, 0);
    put_u32(out, size);
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, size);
  }
  out += '\0';
  for (int i = 0; i < 5; ++i) put_u32(out, 0);
  for (const auto& f : files) out.append(f.data);
  // Taken before the separating zero is added, so that zero isn't hashed.
  const std::string digest = sha1(out);
  out += '\0';
  out += digest;
  return out;
}

Status write_if_changed(const fs::path& path, std::string_view bytes) {
  // A file that can't be read, such as a missing one, counts as different and is written.
  if (auto current = platform::read_file(path); current && *current == bytes) return {};
  fs::path temp = path;
  temp += ".tavro-tmp";
  if (auto written = platform::replace_file(path, temp, bytes); !written) {
    // A failed removal is ignored, so the write error is the one reported.
    std::error_code ec;
    fs::remove(temp, ec);
    return Error("writing " + path.string(), written.error());
  }
  return {};
}

Result<fs::path> install_eden_mod(const fs::path& config_dir) {
  const fs::path mod = config_dir / kModFolder;
  const fs::path addons = mod / "addons";
  std::error_code ec;
  fs::create_directories(addons, ec);
  if (ec) return Error(platform::os_error_text(ec.value()));

  std::vector<PboEntry> entries;
  for (const auto& text : addon_texts()) entries.push_back({std::string(text.name), text.text});
  TAVRO_CHECK(write_if_changed(addons / kAddonFile, pack_pbo(kPboPrefix, entries)));
  auto image = extension_dll_image();
  TAVRO_CHECK(write_if_changed(mod / kExtensionFile,
                               std::string_view(reinterpret_cast<const char*>(image.data()), image.size())));
  return mod;
}

}  // namespace tavro::eden
