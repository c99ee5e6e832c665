// Writes the benchmark's mod sets laid out at the service's paths, so a
// static file server can play the community service:
//   <root>/api/launcher/v1/servers                 server 1: the big set, server 2: the small set,
//                                                  server 3: one mod of many small files
//   <root>/api/launcher/v1/mods/<id>/manifest
//   <root>/api/launcher/v1/mods/<id>/files/<path>
// and <root>/big-urls.txt, the same files as an aria2c input list whose
// addresses start with "BASE" for the server's address.
//
// Usage: tavro-sync-benchgen <root> [big-bytes] [big-files] [small-files] [huge-files]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>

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
  std::vector<service::ServerMod> write_set(std::int64_t first_id, const std::string& prefix, int mod_count,
                                            const std::vector<std::uint64_t>& sizes, std::ofstream* urls) {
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
      std::string path = "addons/d" + std::to_string(i / mod_count % std::max<std::size_t>(50, sizes.size() / mod_count / 1000)) +
                         "/f" + std::to_string(i) + ".bin";
      man.files.push_back(write_file(man.id, path, sizes[i]));
      man.size += sizes[i];
      if (urls) {
        *urls << "BASE/api/launcher/v1/mods/" << man.id << "/files/" << path << "\n"
              << "  out=" << man.folder << "/" << path << "\n";
      }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tavro-sync-benchgen <root> [big-bytes] [big-files] [small-files] [huge-files]\n";
    return 2;
  }
  Generator g{argv[1]};
  std::uint64_t big_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2ull << 30;
  std::size_t big_files = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;
  std::size_t small_files = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 50000;
  std::size_t huge_files = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 200000;

  fs::create_directories(g.root);
  std::ofstream urls(g.root / "big-urls.txt");
  auto big = g.write_set(1, "big", 10, mixed_sizes(g.rng, big_files, big_bytes), &urls);
  std::uniform_int_distribution<std::uint64_t> small_size(100, 8000);
  auto small_sizes = [&](std::size_t n) {
    std::vector<std::uint64_t> sizes(n);
    for (auto& s : sizes) s = small_size(g.rng);
    return sizes;
  };
  auto smalls = g.write_set(101, "small", 10, small_sizes(small_files), nullptr);
  auto huge = g.write_set(201, "huge", 1, small_sizes(huge_files), nullptr);

  service::ServersResp servers;
  servers.community = "Bench community";
  for (auto [id, name, mods] : {std::tuple{1, "Big", &big}, std::tuple{2, "Small", &smalls}, std::tuple{3, "Huge", &huge}}) {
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
  return 0;
}
