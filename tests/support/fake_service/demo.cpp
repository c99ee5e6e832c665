/*
 * Fills a running fake community from a demo folder, so that what its JSON lists say and what its
 * file routes serve come from the same bytes. load_demo calls load, which reads community.json,
 * puts in the fake's address, parses the text and stores one body per route, while load_mod and
 * load_sessions also hand file contents to the fake. Ordinary failures travel back as Result or
 * Status; a missing or wrongly typed JSON member throws, and load_demo turns that into an error as
 * well. Nothing is undone on failure, so routes set before the error stay set.
 */
#include "tests/support/fake_service/demo.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

#include "tests/support/fake_service/fake_impl.h"

namespace tavro::test {

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, which the sizes and digests made from them
// depend on.
Result<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail("opening " + p.string());
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reaching the end of the file is normal here; only bad() tells a read that broke off from a
  // complete one.
  if (in.bad()) return fail("reading " + p.string());
  return bytes;
}

// Stand-in content of a given size, the same on every run.
std::string generated_bytes(const std::string& path, std::size_t size) {
  // The path is folded into the seed, so files of equal size get different content while one path
  // gives the same bytes on every run.
  std::uint64_t x = 1469598103934665603ull;
  for (unsigned char c : path) x = (x ^ c) * 1099511628211ull;
  std::string out(size, '\0');
  for (char& c : out) {
    // Each output byte advances the state by three xor-shifts and takes its top eight bits, so the
    // content doesn't settle into a short repeating pattern.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// The search goes on after the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at every position and the
// loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Serves one mod of the demo and returns its entry for the server list.
Result<Doc> load_mod(FakeCommunity& fake, const fs::path& folder, const Doc& m) {
  Doc entry;
  entry["id"] = m.at("id");
  entry["name"] = m.at("name");
  entry["folder"] = m.at("folder");
  if (!m.contains("dir")) {  // listed only, found elsewhere (the Steam Workshop)
    // Nothing is registered with the fake for such a mod, so its size and other details can only
    // come from the JSON, with defaults for those left out.
    entry["size"] = m.value("size", 0);
    entry["downloadable"] = m.value("downloadable", false);
    entry["workshop_url"] = m.value("workshop_url", Doc());
    entry["version"] = m.value("version", Doc());
    return entry;
  }
  ServedMod mod;
  mod.id = m.at("id").get<std::int64_t>();
  mod.name = m.at("name").get<std::string>();
  mod.folder = m.at("folder").get<std::string>();
  mod.version = m.at("version").get<std::string>();
  TAVRO_TRY(mod.files, read_files(folder / m.at("dir").get<std::string>()));
  // Generated files go in after the real ones, so one with the same path as a real file takes its
  // place.
  for (const Doc& g : m.value("generated", Doc::array())) {
    const auto path = g.at("path").get<std::string>();
    mod.files[path] = generated_bytes(path, g.at("size").get<std::size_t>());
  }
  // Summed once the file map is complete, so the listed size covers real and generated files
  // alike; a "size" in the JSON has no effect on a served mod.
  std::uint64_t size = 0;
  for (const auto& [path, bytes] : mod.files) size += bytes.size();
  fake.add_mod(mod);
  entry["size"] = size;
  entry["downloadable"] = true;
  entry["workshop_url"] = Doc();
  entry["version"] = mod.version;
  return entry;
}

Result<Doc> load_servers(FakeCommunity& fake, const fs::path& folder, const Doc& c) {
  // Entries are kept by id so that servers can share a mod: it is loaded once and its entry is
  // copied into each server's list. If an id occurs twice, the later entry wins.
  std::map<std::int64_t, Doc> mods;
  for (const Doc& m : c.at("mods")) {
    TAVRO_TRY(Doc entry, load_mod(fake, folder, m));
    mods[m.at("id").get<std::int64_t>()] = std::move(entry);
  }
  Doc servers = Doc::array();
  // The server is taken as a copy, because its array of mod ids is replaced by full entries below
  // while its other members pass through unchanged.
  for (Doc s : c.at("servers")) {
    Doc listed = Doc::array();
    for (const Doc& id : s.at("mods")) {
      auto it = mods.find(id.get<std::int64_t>());
      // An id with no mod stops the load, so a typing error in the JSON isn't hidden by a shorter
      // list.
      if (it == mods.end()) return fail("the server " + dump(s.at("name")) + " lists the unknown mod " + dump(id));
      listed.push_back(it->second);
    }
    s["mods"] = std::move(listed);
    servers.push_back(std::move(s));
  }
  Doc list;
  list["community"] = c.at("info").at("name");
  list["servers"] = std::move(servers);
  list["help_url"] = c.value("help_url", Doc());
  return list;
}

// Today's sessions, timed from now, with their mission files served.
Result<Doc> load_sessions(FakeCommunity& fake, const fs::path& folder, const Doc& c) {
  using std::chrono::minutes;
  // Cut to the whole minute: loaded at 12:34:56, a session with starts_in_minutes 90 starts at
  // 14:04:00.
  const auto now = std::chrono::floor<minutes>(std::chrono::system_clock::now());
  Doc sessions = Doc::array();
  for (const Doc& s : c.at("sessions").at("list")) {
    const auto starts = now + minutes(s.at("starts_in_minutes").get<int>());
    // The id's JSON text becomes part of the mission routes, so the number 7 gives
    // "/sessions/7/missions/".
    const std::string id = dump(s.at("id"));
    Doc missions = Doc::array();
    for (const Doc& mi : s.value("missions", Doc::array())) {
      const fs::path file = folder / mi.at("file").get<std::string>();
      TAVRO_TRY(std::string bytes, read_whole(file));
      // Only the last part of the path is listed and served, so mission file names must differ
      // within a session even when they come from different folders.
      const std::string name = file.filename().string();
      Doc m;
      m["title"] = mi.value("title", Doc());
      m["map"] = mi.value("map", Doc());
      m["briefing"] = mi.value("briefing", Doc());
      m["slot_count"] = mi.value("slot_count", Doc());
      m["filename"] = name;
      m["installed"] = true;
      // Size and digest have to be taken before serve_file, which is given the bytes by move.
      m["size"] = bytes.size();
      m["sha256"] = sha256_hex(bytes);
      m["cached"] = Doc();
      missions.push_back(std::move(m));
      fake.serve_file("/sessions/" + id + "/missions/" + name, std::move(bytes));
    }
    Doc o;
    o["id"] = s.at("id");
    o["remote_id"] = s.value("remote_id", Doc());
    o["title"] = s.value("title", Doc());
    o["starts_at"] = iso_utc(starts);
    o["ends_at"] = iso_utc(starts + minutes(s.value("duration_minutes", 120)));
    o["shown_until"] = Doc();
    o["url"] = s.value("url", Doc());
    o["server_id"] = s.value("server_id", Doc());
    o["missions"] = std::move(missions);
    o["attended"] = false;
    sessions.push_back(std::move(o));
  }
  Doc out;
  out["timezone"] = c.at("sessions").value("timezone", "UTC");
  out["sessions"] = std::move(sessions);
  return out;
}

Status load(FakeCommunity& fake, const fs::path& folder) {
  TAVRO_TRY(std::string text, read_whole(folder / "community.json"));
  // Done on the raw text before parsing, so the address reaches any string in the document without
  // a walk through it.
  replace_all(text, "{base}", fake.base_url());
  // With exceptions turned off, broken JSON comes back as a discarded value and gets the plain
  // message below.
  const Doc c = Doc::parse(text, nullptr, false);
  if (c.is_discarded() || !c.is_object()) return fail("community.json isn't a JSON object");

  fake.set_body("/info", dump(c.at("info")));
  fake.set_body("/me", dump(c.at("player")));
  TAVRO_TRY(Doc servers, load_servers(fake, folder, c));
  fake.set_body("/servers", dump(servers));
  TAVRO_TRY(Doc sessions, load_sessions(fake, folder, c));
  fake.set_body("/sessions", dump(sessions));
  // These documents are optional; where the JSON has none, the route keeps the body it had.
  const std::pair<const char*, const char*> documents[] = {{"getting_started", "/me/getting-started"},
                                                           {"teamspeak", "/teamspeak"},
                                                           {"teamspeak_online", "/teamspeak/online"},
                                                           {"radio", "/radio"}};
  for (const auto& [key, route] : documents)
    if (c.contains(key)) fake.set_body(route, dump(c.at(key)));
  // Each key is a route and each value the HTML that follows the common head.
  const Doc pages = c.value("pages", Doc::object());
  for (const auto& [route, html] : pages.items())
    fake.set_body(route, "<!doctype html><meta charset=utf-8><title>Tavro demo</title>" + html.get<std::string>(),
                  "text/html; charset=utf-8");
  return {};
}

}  // namespace

Result<std::map<std::string, std::string>> read_files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // The error_code forms keep listing errors from throwing. A folder that can't be opened sets ec
  // at once, the loop is skipped, and the check after it reports the failure instead of an empty
  // map.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    TAVRO_TRY(std::string bytes, read_whole(it->path()));
    // Keys are relative to dir and use forward slashes on every platform: "addons/x.pbo" for that
    // file below dir. They serve as manifest paths and as parts of URLs.
    files[it->path().lexically_relative(dir).generic_string()] = std::move(bytes);
  }
  if (ec) return Error("listing " + dir.string()).caused_by(ec.message());
  return files;
}

Status load_demo(FakeCommunity& fake, const fs::path& folder) {
  // Both ways of failing end with the same context, so a caller sees which folder was being loaded
  // whether load returned an error or a JSON accessor threw.
  try {
    return load(fake, folder).context("loading the demo community from " + folder.string());
  } catch (const std::exception& e) {  // a member of the wrong type or missing
    return Error("loading the demo community from " + folder.string()).caused_by(e.what());
  }
}

}  // namespace tavro::test
