#include "launcher/sync/download.h"

#include <gtest/gtest.h>

#include <numeric>

#include "launcher/core/errors.h"
#include "launcher/sync/sync_fixture.h"

namespace tavro::sync {
namespace {

using test::bytes_of;
using test::digest_of;
using tavro::test::Fault;
using tavro::test::ServedMod;

const std::string kPath = "addons/my mod.pbo";
const std::string kRoute = "/mods/7/files/addons/my mod.pbo";

struct DownloadFixture : test::ServiceFixture {
  std::string content = bytes_of(100, 1);
  ManifestFile file{kPath, content.size(), digest_of(content)};
  fs::path folder = dir / "@m";
  fs::path target = folder / "addons" / "my mod.pbo";
  std::atomic<bool> cancel{false};
  std::atomic<bool> paused{false};
  std::mutex deltas_lock;
  std::vector<std::int64_t> deltas;

  void serve(const std::string& bytes) { fake.add_mod(ServedMod{7, "Mod", "@m", "1", {{kPath, bytes}}}); }
  Status download() {
    return download_file(*service, 7, file, folder, {cancel, paused}, [&](std::int64_t d) {
      std::lock_guard g(deltas_lock);
      deltas.push_back(d);
    }, timing);
  }
  std::int64_t reported() {
    std::lock_guard g(deltas_lock);
    return std::accumulate(deltas.begin(), deltas.end(), std::int64_t{0});
  }
  milliseconds waited() {
    auto w = recorded_waits();
    return std::accumulate(w.begin(), w.end(), milliseconds(0));
  }
  std::string part() { return tavro::test::read_file(part_path(target)); }
};

// How a download ends up, from a partial file and the service's behaviour;
// each case ends with the file's exact bytes in place.
TEST(DownloadFile, ResumeTable) {
  struct Case {
    const char* name;
    std::optional<std::string> partial;  // the ".part" left by an earlier run
    std::optional<Fault> fault;
    std::vector<std::string> ranges;  // Range header of each request
    milliseconds waited;              // retry pauses
    std::int64_t taken_back;          // a negative report, when the partial file was dropped
  };
  const std::string c = bytes_of(100, 1);
  Fault stall = Fault::stalled(30).once();
  stall.stall_for = milliseconds(150);
  const Case cases[] = {
      {"resumes from a partial file", c.substr(0, 10), std::nullopt, {"bytes=10-"}, milliseconds(0), 0},
      {"a server that ignores Range starts over", c.substr(0, 10), Fault::no_range(), {"bytes=10-"},
       milliseconds(0), -10},
      {"416 deletes the partial file and restarts", c.substr(0, 10), Fault::reply(416).once(), {"bytes=10-", ""},
       milliseconds(500), -10},
      {"a body cut short resumes where it stopped", std::nullopt, Fault::truncated(40).once(), {"", "bytes=40-"},
       milliseconds(500), 0},
      {"a stall mid-body waits for the rest", std::nullopt, stall, {""}, milliseconds(0), 0},
      {"a partial file longer than the file is dropped", c + "xx", std::nullopt, {""}, milliseconds(0), 0},
      {"a complete partial file is only hashed", c, std::nullopt, {}, milliseconds(0), 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DownloadFixture f;
    f.serve(f.content);
    if (k.fault) f.fake.fault(kRoute, *k.fault);
    if (k.partial) f.dir.write("@m/addons/my mod.pbo.part", *k.partial);
    Status st = f.download();
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(tavro::test::read_file(f.target), f.content);
    EXPECT_FALSE(fs::exists(part_path(f.target)));
    EXPECT_EQ(f.ranges(kRoute), k.ranges);
    EXPECT_EQ(f.waited(), k.waited);
    ASSERT_FALSE(f.deltas.empty());
    std::int64_t resumed = k.partial && k.partial->size() <= c.size() ? k.partial->size() : 0;
    EXPECT_EQ(f.deltas.front(), resumed) << "the first report is what the partial file held";
    if (k.taken_back) {
      EXPECT_NE(std::find(f.deltas.begin(), f.deltas.end(), k.taken_back), f.deltas.end());
    }
    EXPECT_EQ(f.reported(), 100);
  }
}

// Whatever stands at the partial file's place that is not a plain file (a
// link planted there, say) is removed, never written through.
TEST(DownloadFile, APartialFileThatIsALinkIsNeverWrittenThrough) {
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a link to nothing" : "a link to a file outside");
    DownloadFixture f;
    f.serve(f.content);
    fs::path outside = f.dir / "outside.txt";
    if (!dangling) f.dir.write("outside.txt", "the player's own file");
    fs::create_directories(f.target.parent_path());
    fs::create_symlink(outside, part_path(f.target));
    Status st = f.download();
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(tavro::test::read_file(f.target), f.content);
    EXPECT_EQ(fs::exists(outside), !dangling);
    if (!dangling) {
      EXPECT_EQ(tavro::test::read_file(outside), "the player's own file");
    }
    EXPECT_EQ(f.ranges(kRoute), std::vector<std::string>{""}) << "nothing counts as already downloaded";
  }
}

// A folder the player linked inside a mod folder leads out of it: the
// download fails before anything is asked for or written, and what the link
// leads to stays as it was.
TEST(DownloadFile, NothingIsWrittenThroughAFolderLinkedInsideTheModFolder) {
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a link to nothing" : "a link to a folder outside");
    DownloadFixture f;
    f.serve(f.content);
    fs::path outside = f.dir / "outside";
    if (!dangling) f.dir.write("outside/my mod.pbo", "the player's own file");
    fs::create_directories(f.folder);
    fs::create_directory_symlink(outside, f.folder / "addons");
    Status st = f.download();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(),
              "writing addons/my mod.pbo: addons is a link, and the sync never writes through a link inside a mod "
              "folder");
    EXPECT_EQ(f.fake.count(kRoute), 0u);
    if (dangling) {
      EXPECT_FALSE(fs::exists(outside));
    } else {
      EXPECT_EQ(tavro::test::read_file(outside / "my mod.pbo"), "the player's own file");
      EXPECT_FALSE(fs::exists(outside / "my mod.pbo.part"));
    }
  }
}

// The mod's own folder may be a link: that is where the player keeps the mod.
TEST(DownloadFile, TheModsOwnFolderMayBeALink) {
  DownloadFixture f;
  f.serve(f.content);
  fs::create_directories(f.dir / "disk2/@m");
  fs::create_directory_symlink(f.dir / "disk2/@m", f.folder);
  Status st = f.download();
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_EQ(tavro::test::read_file(f.dir / "disk2/@m/addons/my mod.pbo"), f.content);
}

TEST(DownloadFile, FailuresThatEndTheCall) {
  struct Case {
    const char* name;
    Fault fault;
    std::size_t requests;
    milliseconds waited;
    std::string error;  // the whole text; "" for Unauthorized
    std::size_t part_size;
  };
  const Case cases[] = {
      {"a refusal is retried three times", Fault::reply(500, R"({"error":"busy"})"), 4, milliseconds(3000),
       "downloading " + kPath + ": loading " + kPath + " failed: HTTP 500 busy", 0},
      {"401 ends the call at once", Fault::reply(401), 1, milliseconds(0), "", 0},
      {"four bodies cut short keep what arrived", Fault::truncated(20), 4, milliseconds(3000), "downloading " + kPath,
       80},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DownloadFixture f;
    f.serve(f.content);
    f.dir.write("@m/addons/my mod.pbo", "the old copy");
    f.fake.fault(kRoute, k.fault);
    Status st = f.download();
    ASSERT_FALSE(st.ok());
    if (k.error.empty())
      EXPECT_TRUE(st.error().is(Marker::unauthorized)) << st.error().to_string();
    else
      EXPECT_EQ(st.error().to_string().substr(0, k.error.size()), k.error);
    EXPECT_EQ(f.fake.count(kRoute), k.requests);
    EXPECT_EQ(f.waited(), k.waited);
    EXPECT_EQ(tavro::test::read_file(f.target), "the old copy") << "the target is replaced only by checked bytes";
    if (k.part_size) {
      EXPECT_EQ(f.part(), f.content.substr(0, k.part_size));
    }
  }
}

TEST(DownloadFile, ContentThatDoesNotMatchTheManifestNeverReplacesTheTarget) {
  DownloadFixture f;
  f.serve(bytes_of(100, 2));
  f.dir.write("@m/addons/my mod.pbo", "the old copy");
  Status st = f.download();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), kPath + " was corrupted in transit (checksum mismatch); sync again to retry it");
  EXPECT_EQ(tavro::test::read_file(f.target), "the old copy");
  EXPECT_FALSE(fs::exists(part_path(f.target)));
  EXPECT_EQ(f.reported(), 0);
  EXPECT_EQ(f.fake.count(kRoute), 1u) << "a mismatch is not retried";
}

TEST(DownloadFile, EmptyFilesAndExtraBytes) {
  DownloadFixture f;
  f.content = "";
  f.file = ManifestFile{kPath, 0, digest_of("")};
  f.serve("");
  ASSERT_TRUE(f.download().ok());
  EXPECT_TRUE(fs::exists(f.target));
  EXPECT_EQ(fs::file_size(f.target), 0u);

  DownloadFixture g;
  g.serve(g.content + "and more bytes than the manifest says");
  ASSERT_TRUE(g.download().ok());
  EXPECT_EQ(tavro::test::read_file(g.target), g.content);
}

TEST(DownloadFile, PausingDropsTheConnectionAndResumesFromThePartialFile) {
  DownloadFixture f;
  f.serve(f.content);
  f.fake.fault(kRoute, Fault::stalled(50));  // holds every body after 50 bytes
  Status result;
  test::Background worker([&] { result = f.download(); }, [&] { f.cancel = true; });
  ASSERT_TRUE(test::eventually([&] { return f.reported() == 50; }));
  f.paused = true;
  // The stalled read gives up and the download waits for the resume.
  ASSERT_TRUE(test::eventually([&] { return f.recorded_waits().size() >= 2; }));
  EXPECT_EQ(f.part(), f.content.substr(0, 50));
  f.fake.clear_faults();
  f.paused = false;
  ASSERT_TRUE(worker.finish());
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(f.ranges(kRoute), (std::vector<std::string>{"", "bytes=50-"}));
  EXPECT_EQ(tavro::test::read_file(f.target), f.content);
}

TEST(DownloadFile, CancellingMidReadKeepsThePartialFile) {
  for (bool paused_first : {false, true}) {
    SCOPED_TRACE(paused_first ? "cancelled while paused" : "cancelled during a stalled read");
    DownloadFixture f;
    f.serve(f.content);
    f.fake.fault(kRoute, Fault::stalled(50));
    Status result;
    test::Background worker([&] { result = f.download(); }, [&] { f.cancel = true; });
    ASSERT_TRUE(test::eventually([&] { return f.reported() == 50; }));
    if (paused_first) {
      f.paused = true;
      ASSERT_TRUE(test::eventually([&] { return !f.recorded_waits().empty(); }));
    }
    f.cancel = true;
    ASSERT_TRUE(worker.finish());
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is(Marker::cancelled));
    EXPECT_EQ(f.part(), f.content.substr(0, 50));
    EXPECT_FALSE(fs::exists(f.target));
  }
}

// The HTTPS client ends a transfer that has received nothing for a minute;
// such a failure is an ordinary failed attempt, resumed from the partial file.
class QuietOnce : public ModService {
 public:
  explicit QuietOnce(std::string content) : content_(std::move(content)) {}
  Result<Manifest> get_manifest(std::int64_t) override { return Error("unused"); }
  Result<std::unique_ptr<FileReply>> download_mod_file(std::int64_t, const std::string&, std::uint64_t offset,
                                                       const StopCheck&) override {
    offsets.push_back(offset);
    return std::unique_ptr<FileReply>(std::make_unique<Reply>(content_.substr(offset), offsets.size() == 1));
  }
  std::vector<std::uint64_t> offsets;

 private:
  struct Reply : FileReply {
    Reply(std::string rest, bool goes_quiet) : rest(std::move(rest)), quiet(goes_quiet) {}
    int status() const override { return 206; }
    Status check(std::string_view) override { return {}; }
    Status receive(const BodySink& take, const StopCheck&) override {
      if (!quiet) {
        take(rest);
        return {};
      }
      if (!take(std::string_view(rest).substr(0, 10))) return {};
      return Error("no data arrived for 60 s");
    }
    std::string rest;
    bool quiet;
  };
  std::string content_;
};

TEST(DownloadFile, ATransferThatWentQuietIsResumed) {
  test::ServiceFixture f;
  std::string content = bytes_of(64, 9);
  QuietOnce service(content);
  std::atomic<bool> no{false};
  fs::path target = f.dir / "x.bin";
  Status st = download_file(service, 1, ManifestFile{"x.bin", 64, digest_of(content)}, f.dir.path(), {no, no},
                            nullptr, f.timing);
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_EQ(service.offsets, (std::vector<std::uint64_t>{0, 10}));
  EXPECT_EQ(tavro::test::read_file(target), content);
}

// The digest is taken as the bytes are written, but it is the partial
// file's: bytes an earlier run left are part of it, read from the disk. When
// they make it wrong, the partial file is dropped and the file fetched again
// from its start; only bytes fetched by this download are "corrupted in
// transit".
TEST(DownloadFile, WrongBytesAnEarlierRunLeftAreFetchedAgain) {
  struct Case {
    const char* name;
    std::size_t left;     // bytes of the partial file, one of them wrong
    bool served_wrong;    // the service's bytes are wrong too
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {"a complete partial file", 100, false, {""}},
      {"a partial file resumed", 10, false, {"bytes=10-", ""}},
      {"a complete partial file, then the service's wrong bytes", 100, true, {""}},
      {"a partial file resumed, then the service's wrong bytes", 10, true, {"bytes=10-", ""}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DownloadFixture f;
    std::string served = f.content;
    if (k.served_wrong) served[50] ^= 1;
    f.serve(served);
    std::string left = f.content.substr(0, k.left);
    left[3] ^= 1;
    f.dir.write("@m/addons/my mod.pbo.part", left);
    Status st = f.download();
    EXPECT_EQ(f.ranges(kRoute), k.ranges);
    EXPECT_FALSE(fs::exists(part_path(f.target)));
    if (k.served_wrong) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().to_string(),
                kPath + " was corrupted in transit (checksum mismatch); sync again to retry it");
      EXPECT_FALSE(fs::exists(f.target));
      EXPECT_EQ(f.reported(), 0);
    } else {
      ASSERT_TRUE(st.ok()) << st.error().to_string();
      EXPECT_EQ(tavro::test::read_file(f.target), f.content);
      EXPECT_EQ(f.reported(), 100);
    }
  }
}

// Hands the whole body in one piece, the cancel flag set just before it.
class CancelledAtTheLastByte : public ModService {
 public:
  CancelledAtTheLastByte(std::string content, std::atomic<bool>& cancel)
      : content_(std::move(content)), cancel_(cancel) {}
  Result<Manifest> get_manifest(std::int64_t) override { return Error("unused"); }
  Result<std::unique_ptr<FileReply>> download_mod_file(std::int64_t, const std::string&, std::uint64_t,
                                                       const StopCheck&) override {
    return std::unique_ptr<FileReply>(std::make_unique<Reply>(*this));
  }

 private:
  struct Reply : FileReply {
    explicit Reply(CancelledAtTheLastByte& s) : s(s) {}
    int status() const override { return 200; }
    Status check(std::string_view) override { return {}; }
    Status receive(const BodySink& take, const StopCheck&) override {
      s.cancel_ = true;
      take(s.content_);
      return {};
    }
    CancelledAtTheLastByte& s;
  };
  std::string content_;
  std::atomic<bool>& cancel_;
};

// A cancel that comes while the file is hashed ends the download as
// cancelled and keeps the partial file, as one that comes mid-read does:
// set before a complete partial file is hashed, and set as the last bytes
// arrive (the digest is then already taken, but the file does not replace
// the target).
TEST(DownloadFile, ACancelWhileHashingKeepsThePartialFile) {
  {
    DownloadFixture f;
    f.serve(f.content);
    f.dir.write("@m/addons/my mod.pbo.part", f.content);
    f.cancel = true;
    Status st = f.download();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(Marker::cancelled)) << st.error().to_string();
    EXPECT_EQ(f.part(), f.content);
    EXPECT_FALSE(fs::exists(f.target));
  }
  {
    DownloadFixture f;
    CancelledAtTheLastByte service(f.content, f.cancel);
    Status st = download_file(service, 7, f.file, f.folder, {f.cancel, f.paused}, nullptr, f.timing);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(Marker::cancelled)) << st.error().to_string();
    EXPECT_EQ(f.part(), f.content);
    EXPECT_FALSE(fs::exists(f.target));
    // The next sync finds it complete: hashed, nothing fetched.
    f.cancel = false;
    f.serve(f.content);
    ASSERT_TRUE(f.download().ok());
    EXPECT_EQ(tavro::test::read_file(f.target), f.content);
    EXPECT_EQ(f.fake.count(kRoute), 0u);
  }
}

// Files fetched for a sync, served as one mod, each fetched on its own and
// then put in place together.
struct BatchFixture : test::ServiceFixture {
  std::atomic<bool> no{false};
  fs::path folder = dir / "@m";
  MadeFolders folders;
  std::map<std::string, std::string> files;
  std::map<std::string, ManifestFile> entries;  // what the fetched files point to

  void serve(std::map<std::string, std::string> f) {
    files = std::move(f);
    fake.add_mod(ServedMod{7, "Mod", "@m", "1", files});
  }
  Result<FetchedFile> fetch(const std::string& path) {
    const ManifestFile& entry = entries[path] = ManifestFile{path, files[path].size(), digest_of(files[path])};
    return fetch_file(*service, 7, entry, folder, {no, no}, nullptr, timing, folders);
  }
};

// What one file of a batch meets (here a folder holding a file of the
// player's where it goes) fails that file alone: the others are in place,
// and it stays complete beside its target, for the next sync to hash.
TEST(DownloadFile, ABatchPutsInPlaceWhatItCanAndKeepsTheRest) {
  BatchFixture f;
  f.serve({{"a.pbo", bytes_of(5000, 1)}, {"b.pbo", bytes_of(300, 2)}, {"d/c.pbo", bytes_of(70'000, 3)}});
  f.dir.write("@m/b.pbo/the player's.txt", "mine");
  fs::create_directories(f.folder / "d/c.pbo");  // an empty folder makes room
  std::vector<FetchedFile> fetched;
  for (const char* path : {"a.pbo", "b.pbo", "d/c.pbo"}) {
    auto one = f.fetch(path);
    ASSERT_TRUE(one.ok()) << path << ": " << one.error().to_string();
    fetched.push_back(std::move(one).value());
  }
  std::vector<FetchedFile*> batch;
  for (FetchedFile& one : fetched) batch.push_back(&one);
  Flusher flusher;
  std::vector<Status> results = put_in_place(batch, flusher);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].ok());
  ASSERT_FALSE(results[1].ok());
  EXPECT_TRUE(results[2].ok());
  EXPECT_EQ(tavro::test::read_file(f.folder / "a.pbo"), f.files["a.pbo"]);
  EXPECT_EQ(tavro::test::read_file(f.folder / "d/c.pbo"), f.files["d/c.pbo"]);
  EXPECT_EQ(tavro::test::read_file(f.folder / "b.pbo/the player's.txt"), "mine");
  EXPECT_EQ(tavro::test::read_file(f.folder / "b.pbo.part"), f.files["b.pbo"]);
  for (const FetchedFile& one : fetched) EXPECT_FALSE(one.fd.ok()) << "every descriptor is closed";
}

// Files that wait by name (their descriptors closed, their inodes held in
// memory) are flushed through descriptors opened again, whichever way the
// batch takes: a write-back error fails its file alone (its partial file
// goes), and a partial file replaced or removed meanwhile is never put in
// place (what stands at its name stays).
TEST(DownloadFile, FilesWaitingByNameArePutInPlaceEveryWay) {
  for (FlushWay forced : {FlushWay::whole, FlushWay::batch, FlushWay::each}) {
    BatchFixture f;
    f.serve({{"a.pbo", bytes_of(5000, 1)},
             {"b.pbo", bytes_of(300, 2)},
             {"d/c.pbo", bytes_of(70'000, 3)},
             {"e.pbo", bytes_of(40, 4)},
             {"g.pbo", bytes_of(50, 5)}});
    FlushSteps steps;
    steps.way = forced;
    const fs::path failing = f.folder / "b.pbo";
    steps.fault = [failing](const fs::path& target) { return target == failing ? EIO : 0; };
    std::vector<FlushWay> taken;
    steps.taken = [&](FlushWay way, std::size_t) { taken.push_back(way); };
    Flusher flusher(steps);
    std::vector<FetchedFile> fetched;
    for (const char* path : {"a.pbo", "b.pbo", "d/c.pbo", "e.pbo", "g.pbo"}) {
      auto one = f.fetch(path);
      ASSERT_TRUE(one.ok()) << path << ": " << one.error().to_string();
      fetched.push_back(std::move(one).value());
    }
    // All but the first wait by name.
    for (std::size_t i = 1; i < fetched.size(); ++i) {
      ASSERT_TRUE(flusher.close_holding(fetched[i]));
      EXPECT_FALSE(fetched[i].fd.ok());
    }
    fs::remove(f.folder / "e.pbo.part");
    f.dir.write("@m/e.pbo.part", f.files["e.pbo"]);  // the same bytes, another file
    fs::remove(f.folder / "g.pbo.part");
    std::vector<FetchedFile*> batch;
    for (FetchedFile& one : fetched) batch.push_back(&one);
    std::vector<Status> results = put_in_place(batch, flusher);
    ASSERT_EQ(taken.size(), 1u);
    SCOPED_TRACE(taken[0] == FlushWay::whole ? "whole" : taken[0] == FlushWay::batch ? "batch" : "each");
    ASSERT_EQ(results.size(), 5u);
    EXPECT_TRUE(results[0].ok()) << results[0].error().to_string();
    EXPECT_TRUE(results[2].ok()) << results[2].error().to_string();
    EXPECT_EQ(tavro::test::read_file(f.folder / "a.pbo"), f.files["a.pbo"]);
    EXPECT_EQ(tavro::test::read_file(f.folder / "d/c.pbo"), f.files["d/c.pbo"]);
    ASSERT_FALSE(results[1].ok());
    EXPECT_EQ(results[1].error().to_string(),
              "the downloaded file b.pbo couldn't be written to the disk: Input/output error (os error 5)");
    EXPECT_FALSE(fs::exists(f.folder / "b.pbo.part"));
    EXPECT_FALSE(fs::exists(f.folder / "b.pbo"));
    ASSERT_FALSE(results[3].ok());
    EXPECT_EQ(results[3].error().to_string(),
              "the downloaded file e.pbo couldn't be put in place: its partial file was replaced while it "
              "waited to be put in place");
    EXPECT_FALSE(fs::exists(f.folder / "e.pbo"));
    EXPECT_EQ(tavro::test::read_file(f.folder / "e.pbo.part"), f.files["e.pbo"]) << "what replaced it stays";
    ASSERT_FALSE(results[4].ok());
    EXPECT_EQ(results[4].error().to_string(),
              "the downloaded file g.pbo couldn't be put in place: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(f.folder / "g.pbo"));
    for (const FetchedFile& one : fetched) {
      EXPECT_FALSE(one.fd.ok()) << "every descriptor is closed";
      EXPECT_LT(one.held, 0) << "every inode let go";
    }
  }
}

// Folders are made once per sync, not once per file; one removed since
// (the player tidying up, say) is made again for the next file in it.
TEST(DownloadFile, AFolderRemovedAfterItWasMadeIsMadeAgain) {
  BatchFixture f;
  f.serve({{"addons/x/1.pbo", bytes_of(10, 1)}, {"addons/x/2.pbo", bytes_of(20, 2)}});
  auto first = f.fetch("addons/x/1.pbo");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  first->fd = platform::UniqueFd();
  fs::remove_all(f.folder / "addons");
  auto second = f.fetch("addons/x/2.pbo");
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  FetchedFile* batch[] = {&*second};
  Flusher flusher;
  ASSERT_TRUE(put_in_place(batch, flusher).front().ok());
  EXPECT_EQ(tavro::test::read_file(f.folder / "addons/x/2.pbo"), f.files["addons/x/2.pbo"]);
}

}  // namespace
}  // namespace tavro::sync
