// Runs one sync of a server with the launcher's engine, without the window.
//
// Usage: tavro-sync-driver --url <community address> --server <id> --mods <folder>
//                          [--token <bearer>] [--streams <n> | --learned <n>] [--verify]
//                          [--progress] [--trace <file>]
//                          [--flush <whole|batch|each>] [--descriptors <n>] [--leave-out-flush]
//                          [--leave-out-commit] [--show-flushes] [--wait-after-placed]
//
// --progress prints "progress <bytes done> <bytes total>" at every published
// record; --trace appends "Q <path> <offset>" for every file request and
// "R <path> <bytes>" for every piece the engine read, one write each, so the
// log survives a kill. --streams fixes the stream count, --learned starts the
// tuner from a count an earlier sync learned (as the launcher's next sync
// does), neither: the automatic count. The last lines are "learned <n>" when
// the tuner learned a count and "phase <phase> <bytes done>"; the exit status
// is 0 when the sync ended done.
//
// For tests: --flush takes that way of flushing a batch wherever the file
// system allows it; --descriptors lets at most <n> fetched files wait for
// their flush with their partial file open (0: every one waits by name);
// --leave-out-flush moves files into place without flushing them and
// --leave-out-commit without the batch's commit (faults a test of power cuts
// must catch); --show-flushes prints "flushed <way> <files>" for every batch
// as its flush begins, "committed" when a commit of its file system has
// ended (every file placed before then stays in place through a power cut),
// "placed <n>" followed by the n paths of a batch's files once they are
// renamed into place, and "saved <mod folder>" once a mod is done, its sync
// cache saved; --wait-after-placed waits, after each "placed" list, for a
// line on its standard input before it goes on, so that a test reading what
// it tells can stop it right there, however late it gets to read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "launcher/service/community_requests.h"
#include "launcher/service/http_client.h"
#include "launcher/sync/engine.h"
#include "launcher/sync/service_mods.h"

using namespace tavro;

namespace {

struct Options {
  std::string url, token, mods;
  std::int64_t server = 0;
  std::uint8_t streams = 0, learned = 0;
  bool verify = false, progress = false;
  std::string trace;
  sync::FlushSteps flush;
  bool show_flushes = false;
  bool wait_after_placed = false;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--url") o.url = value();
    else if (a == "--token") o.token = value();
    else if (a == "--mods") o.mods = value();
    else if (a == "--server") o.server = std::stoll(value());
    else if (a == "--streams") o.streams = static_cast<std::uint8_t>(std::stoi(value()));
    else if (a == "--learned") o.learned = static_cast<std::uint8_t>(std::stoi(value()));
    else if (a == "--verify") o.verify = true;
    else if (a == "--progress") o.progress = true;
    else if (a == "--trace") o.trace = value();
    else if (a == "--flush") {
      std::string way = value();
      if (way == "whole") o.flush.way = sync::FlushWay::whole;
      else if (way == "batch") o.flush.way = sync::FlushWay::batch;
      else if (way == "each") o.flush.way = sync::FlushWay::each;
      else return false;
    } else if (a == "--descriptors") o.flush.descriptors = static_cast<std::size_t>(std::stoull(value()));
    else if (a == "--leave-out-flush") o.flush.leave_out = true;
    else if (a == "--leave-out-commit") o.flush.leave_out_commit = true;
    else if (a == "--show-flushes") o.show_flushes = true;
    else if (a == "--wait-after-placed") o.wait_after_placed = true;
    else return false;
  }
  return !o.url.empty() && !o.mods.empty();
}

void trace_line(int fd, const std::string& line) {
  if (fd >= 0) (void)!::write(fd, line.data(), line.size());
}

class TracedReply : public sync::FileReply {
 public:
  TracedReply(std::unique_ptr<sync::FileReply> inner, int fd, std::string path)
      : inner_(std::move(inner)), fd_(fd), path_(std::move(path)) {}
  int status() const override { return inner_->status(); }
  Status check(std::string_view label) override { return inner_->check(label); }
  Status receive(const sync::BodySink& take, const sync::StopCheck& stop) override {
    return inner_->receive(
        [&](std::string_view piece) {
          trace_line(fd_, "R " + path_ + " " + std::to_string(piece.size()) + "\n");
          return take(piece);
        },
        stop);
  }

 private:
  std::unique_ptr<sync::FileReply> inner_;
  int fd_;
  std::string path_;
};

class TracedMods : public sync::ModService {
 public:
  TracedMods(std::unique_ptr<sync::ModService> inner, int fd) : inner_(std::move(inner)), fd_(fd) {}
  Result<sync::Manifest> get_manifest(std::int64_t id) override { return inner_->get_manifest(id); }
  Result<std::unique_ptr<sync::FileReply>> download_mod_file(std::int64_t id, const std::string& path,
                                                             std::uint64_t offset,
                                                             const sync::StopCheck& stop) override {
    std::string key = std::to_string(id) + "/" + path;
    trace_line(fd_, "Q " + key + " " + std::to_string(offset) + "\n");
    TAVRO_TRY(auto reply, inner_->download_mod_file(id, path, offset, stop));
    return std::unique_ptr<sync::FileReply>(std::make_unique<TracedReply>(std::move(reply), fd_, key));
  }

 private:
  std::unique_ptr<sync::ModService> inner_;
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::cerr << "usage: tavro-sync-driver --url <address> --server <id> --mods <folder> [--token <t>] "
                 "[--streams <n> | --learned <n>] [--verify] [--progress] [--trace <file>] "
                 "[--flush <whole|batch|each>] [--descriptors <n>] [--leave-out-flush] [--leave-out-commit] "
                 "[--show-flushes] [--wait-after-placed]\n";
    return 2;
  }
  auto http = service::HttpClient::create();
  if (!http) {
    std::cerr << http.error().to_string() << "\n";
    return 1;
  }
  service::ApiClient api = service::new_api_client(o.url, *http, o.token.empty() ? std::nullopt
                                                                                  : std::optional(o.token));
  auto servers = service::get_servers(api);
  if (!servers) {
    std::cerr << servers.error().to_string() << "\n";
    return 1;
  }
  const service::Server* server = nullptr;
  for (const auto& s : servers->servers)
    if (s.id == o.server) server = &s;
  if (!server) {
    std::cerr << "that server is no longer listed\n";
    return 1;
  }

  std::unique_ptr<sync::ModService> mods = sync::service_mods(api);
  int trace_fd = -1;
  if (!o.trace.empty()) {
    trace_fd = ::open(o.trace.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    mods = std::make_unique<TracedMods>(std::move(mods), trace_fd);
  }
  core::SyncContext context{o.mods, {}, false};
  core::SyncControl flags;
  sync::SyncTiming timing;
  core::StreamMode mode;
  if (o.streams) mode = {core::StreamMode::Kind::fixed, o.streams};
  else if (o.learned) mode = {core::StreamMode::Kind::learned, o.learned};
  if (o.show_flushes) {
    o.flush.taken = [](sync::FlushWay way, std::size_t files) {
      const char* name = way == sync::FlushWay::whole ? "whole" : way == sync::FlushWay::batch ? "batch" : "each";
      std::printf("flushed %s %zu\n", name, files);
      std::fflush(stdout);
    };
    o.flush.committed = [] {
      std::printf("committed\n");
      std::fflush(stdout);
    };
    o.flush.placed = [wait = o.wait_after_placed](const std::vector<std::filesystem::path>& targets) {
      std::string lines = "placed " + std::to_string(targets.size()) + "\n";
      for (const auto& t : targets) lines += t.native() + "\n";
      std::fwrite(lines.data(), 1, lines.size(), stdout);
      std::fflush(stdout);
      if (wait)
        for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
        }
    };
  }
  sync::SyncRun run{*mods, context, o.verify, mode, flags, timing, o.flush};
  std::vector<sync::ModPhase> phases;
  auto sink = [&](const sync::SyncProgress& p) {
    if (o.show_flushes) {
      phases.resize(p.mods.size(), sync::ModPhase::waiting);
      for (std::size_t i = 0; i < p.mods.size(); ++i) {
        if (p.mods[i].phase == sync::ModPhase::done && phases[i] != sync::ModPhase::done) {
          std::printf("saved %s\n", p.mods[i].folder.c_str());
          std::fflush(stdout);
        }
        phases[i] = p.mods[i].phase;
      }
    }
    if (!o.progress) return;
    std::printf("progress %llu %llu\n", static_cast<unsigned long long>(p.bytes_done),
                static_cast<unsigned long long>(p.bytes_total));
    std::fflush(stdout);
  };
  auto result = sync::sync_server(run, *server, sink);
  if (!result) {
    std::cerr << result.error().to_string() << "\n";
    return 1;
  }
  if (result->streams_learned) std::printf("learned %llu\n", static_cast<unsigned long long>(*result->streams_learned));
  std::string phase = json::write_value(result->phase).get<std::string>();
  std::printf("phase %s %llu\n", phase.c_str(), static_cast<unsigned long long>(result->bytes_done));
  for (const auto& m : result->mods)
    if (m.error) std::fprintf(stderr, "%s: %s\n", m.folder.c_str(), m.error->c_str());
  if (result->error) std::fprintf(stderr, "%s\n", result->error->c_str());
  return result->phase == sync::SyncPhase::done ? 0 : 1;
}
