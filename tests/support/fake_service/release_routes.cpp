/*
 * Turns a release description into the launcher JSON, registers the file bytes with the fake and
 * merges the JSON into the stored /info document.
 */
#include "tests/support/fake_service/release_routes.h"

#include "tests/support/fake_service/fake_impl.h"

namespace tavro::test {

std::string serve_release(FakeCommunity& fake, const ServedRelease& release) {
  Doc launcher;
  launcher["version"] = release.version;
  launcher["page"] = release.page;
  launcher["files"] = Doc::array();
  for (const ReleaseFile& f : release.files) {
    const std::string url = f.url.value_or("/releases/" + f.version + "/" + f.name);
    Doc entry;
    entry["kind"] = f.kind;
    entry["name"] = f.name;
    entry["url"] = url;
    entry["version"] = f.version;
    entry["size"] = f.size.value_or(f.bytes.size());
    entry["sha256"] = sha256_hex(f.bytes);
    // An empty Doc is JSON null, so the member is there even for an unsigned file.
    entry["signature"] = f.signature ? Doc(*f.signature) : Doc();
    launcher["files"].push_back(std::move(entry));
    if (url.starts_with('/')) fake.serve_file(url, f.bytes);
  }
  // Parsing without exceptions gives a discarded value for bad text, which is no object and is
  // replaced by an empty one.
  Doc info = Doc::parse(fake.body("/info"), nullptr, false);
  if (!info.is_object()) info = Doc::object();
  info["launcher"] = launcher;
  fake.set_body("/info", dump(info));
  return dump(launcher);
}

ServedRelease appimage_release(const std::string& version) {
  ServedRelease r;
  r.version = version;
  // The literal is split after \x7f because the E of ELF would otherwise be read as another hex
  // digit.
  r.files.push_back({"appimage", "tavro-launcher-" + version + "-x86_64.AppImage", version,
                     "\x7f" "ELF stand-in of a Linux build", std::nullopt, std::nullopt, std::nullopt});
  return r;
}

}  // namespace tavro::test
