// Writes the benchmark's mod sets laid out at the service's paths, so a
// static file server can play the community service:
//   <root>/api/launcher/v1/servers                 server 1: the big set, server 2: the small set,
//                                                  server 3: one mod of many small files,
//                                                  server 4: the first mods of the big set (the
//                                                  shaped link's set)
//   <root>/api/launcher/v1/mods/<id>/manifest
//   <root>/api/launcher/v1/mods/<id>/files/<path>
// and, for the peer downloaders, <root>/<set>-files.txt for the big, link and
// huge sets: one line per file, its address below the server's root, a tab,
// and its place below the mods folder.
//
// With --one-mod, a root of its own for the memory rows: server 5 with one mod
// of <files> files of 100 to 4,000 bytes (a block each), of which only 1,000
// are written and the others hard links to them, and its list.
//
// Usage: tavro-sync-benchgen <root> [big-bytes] [big-files] [small-files] [huge-files] [link-bytes]
//        tavro-sync-benchgen --one-mod <root> <files>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string_view>
#include <tuple>

#include "launcher/service/server_records.h"
#include "launcher/sync/hashing.h"
#include "launcher/sync/manifest.h"

namespace fs = std::filesystem;
using namespace tavro;

namespace {

struct Generator {
  fs::path root;
  std::mt19937_64 rng{20240601};
  std::vector<char> buffer = std::vector<char>(1 << 20);

  fs::path api() const { return root / "api/launcher/v1"; }

  // Pseudo-random bytes: cheap to make and not compressible.
  void fill(std::size_t n) {
    auto* words = reinterpret_cast<std::uint64_t*>(buffer.data());
    for (std::size_t i = 0; i < (n + 7) / 8; ++i) words[i] = rng();
  }

  sync::ManifestFile write_file(std::int64_t mod_id, const std::string& path, std::uint64_t size) {
    fs::path p = api() / "mods" / std::to_string(mod_id) / "files" / path;
    fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) {
      std::perror(p.c_str());
      std::exit(1);
    }
    sync::Sha256 sha;
    for (std::uint64_t left = size; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      fill(n);
      std::fwrite(buffer.data(), 1, n, f);
      sha.update(std::string_view(buffer.data(), n));
      left -= n;
    }
    std::fclose(f);
    return sync::ManifestFile{path, size, sha.digest()};
  }

  void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // One set of mods whose files have the given sizes, spread over the mods.
  // With `distinct`, only that many files are written and every later one is
  // a hard link to one of them (with its size and digest): a million served
  // files then take their names' room only.
  std::vector<service::ServerMod> write_set(std::int64_t first_id, const std::string& prefix, int mod_count,
                                            const std::vector<std::uint64_t>& sizes, std::ofstream* list,
                                            std::size_t distinct = 0) {
    std::vector<sync::Manifest> manifests(mod_count);
    for (int m = 0; m < mod_count; ++m) {
      manifests[m].id = first_id + m;
      manifests[m].name = prefix + " mod " + std::to_string(m);
      manifests[m].folder = "@" + prefix + std::to_string(m);
      manifests[m].version = "1";
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      sync::Manifest& man = manifests[i % mod_count];
      // Folders of about 1,000 files, as large mods hold them.
      std::size_t folders = std::max<std::size_t>(50, sizes.size() / mod_count / 1000);
      std::string path = "addons/d" + std::to_string(i / mod_count % folders) + "/f" + std::to_string(i) + ".bin";
      if (distinct > 0 && i >= distinct) {
        const sync::ManifestFile& same = manifests[i % distinct % mod_count].files[i % distinct / mod_count];
        fs::path p = api() / "mods" / std::to_string(man.id) / "files" / path;
        fs::create_directories(p.parent_path());
        fs::create_hard_link(api() / "mods" / std::to_string(manifests[i % distinct % mod_count].id) / "files" / same.path,
                             p);
        man.files.push_back(sync::ManifestFile{path, same.size, same.sha256});
      } else {
        man.files.push_back(write_file(man.id, path, sizes[i]));
      }
      man.size += man.files.back().size;
      if (list)
        *list << "api/launcher/v1/mods/" << man.id << "/files/" << path << "\t" << man.folder << "/" << path << "\n";
    }
    std::vector<service::ServerMod> mods;
    for (const auto& man : manifests) {
      write_text(api() / "mods" / std::to_string(man.id) / "manifest", *json::to_compact(man));
      mods.push_back(service::ServerMod{man.id, man.name, man.folder, static_cast<std::int64_t>(man.size), true,
                                        std::nullopt, man.version});
    }
    return mods;
  }
};

// Mixed sizes: log-uniform from 1 KiB to 16 MiB, scaled to the total.
std::vector<std::uint64_t> mixed_sizes(std::mt19937_64& rng, std::size_t count, std::uint64_t total) {
  std::uniform_real_distribution<double> u(std::log(1024.0), std::log(16.0 * 1024 * 1024));
  std::vector<double> raw(count);
  double sum = 0;
  for (auto& r : raw) sum += (r = std::exp(u(rng)));
  std::vector<std::uint64_t> sizes(count);
  std::uint64_t given = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) given += (sizes[i] = static_cast<std::uint64_t>(raw[i] / sum * total));
  sizes.back() = total - std::min(given, total);
  return sizes;
}

// A servers reply of one server per (id, name, mods).
void write_servers(Generator& g,
                   std::initializer_list<std::tuple<int, const char*, const std::vector<service::ServerMod>*>> list) {
  service::ServersResp servers;
  servers.community = "Bench community";
  for (auto [id, name, mods] : list) {
    service::Server s;
    s.id = id;
    s.name = name;
    s.host = "127.0.0.1";
    s.port = 2302;
    s.state = "online";
    s.mods = *mods;
    servers.servers.push_back(std::move(s));
  }
  g.write_text(g.api() / "servers", *json::to_compact(servers));
}

std::vector<std::uint64_t> small_sizes(std::mt19937_64& rng, std::size_t n) {
  std::uniform_int_distribution<std::uint64_t> small_size(100, 8000);
  std::vector<std::uint64_t> sizes(n);
  for (auto& s : sizes) s = small_size(rng);
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--one-mod") {
    Generator g{argv[2]};
    fs::create_directories(g.root);
    std::ofstream list(g.root / "one-files.txt");
    std::uniform_int_distribution<std::uint64_t> size(100, 4000);
    std::vector<std::uint64_t> sizes(std::strtoull(argv[3], nullptr, 10));
    for (auto& s : sizes) s = size(g.rng);
    auto one = g.write_set(501, "one", 1, sizes, &list, 1000);
    write_servers(g, {{5, "One", &one}});
    return 0;
  }
  if (argc < 2) {
    std::cerr << "usage: tavro-sync-benchgen <root> [big-bytes] [big-files] [small-files] [huge-files] [link-bytes]\n";
    return 2;
  }
  Generator g{argv[1]};
  auto arg = [&](int i, std::uint64_t fallback) { return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback; };
  std::uint64_t big_bytes = arg(2, 2ull << 30);
  std::size_t big_files = arg(3, 2000);
  std::size_t small_files = arg(4, 50000);
  std::size_t huge_files = arg(5, 200000);
  std::uint64_t link_bytes = arg(6, 512ull << 20);

  fs::create_directories(g.root);
  std::ofstream big_list(g.root / "big-files.txt"), huge_list(g.root / "huge-files.txt");
  auto big = g.write_set(1, "big", 10, mixed_sizes(g.rng, big_files, big_bytes), &big_list);
  auto smalls = g.write_set(101, "small", 10, small_sizes(g.rng, small_files), nullptr);
  auto huge = g.write_set(201, "huge", 1, small_sizes(g.rng, huge_files), &huge_list);

  // The shaped link's set: the big set's first mods, up to about link-bytes.
  std::vector<service::ServerMod> link;
  std::uint64_t link_total = 0;
  for (const auto& m : big) {
    if (!link.empty() && link_total + static_cast<std::uint64_t>(m.size) > link_bytes) break;
    link.push_back(m);
    link_total += static_cast<std::uint64_t>(m.size);
  }
  big_list.close();
  std::ifstream all(g.root / "big-files.txt");
  std::ofstream link_list(g.root / "link-files.txt");
  for (std::string line; std::getline(all, line);) {
    for (const auto& m : link)
      if (line.find("\t" + m.folder + "/") != std::string::npos) link_list << line << "\n";
  }

  write_servers(g, {{1, "Big", &big}, {2, "Small", &smalls}, {3, "Huge", &huge}, {4, "Link", &link}});
  return 0;
}
