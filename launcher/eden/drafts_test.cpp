// Draft installation against real folders: archives made byte by byte, so
// each odd case (unsafe names, links, repeated names, broken data) is exact.
#include "launcher/eden/drafts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "common/text/encoding.h"
#include "launcher/eden/review_store.h"
#include "launcher/eden/testing/fakes.h"
#include "launcher/eden/testing/zip_files.h"
#include "launcher/platform/files.h"
#include "tests/support/temp_dir.h"

namespace tavro::eden {
namespace {

namespace fs = std::filesystem;
using test::file_entry;
using test::j;
using test::make_zip;
using test::wait_until;
using test::ZipEntrySpec;

using Names = std::vector<std::string>;

TEST(SafeEntryPath, ReadsNamesTheWayWindowsSplitsPaths) {
  const std::vector<std::pair<std::string, std::optional<Names>>> cases = {
      {"mission.sqm", Names{"mission.sqm"}},
      {"scripts/init.sqf", Names{"scripts", "init.sqf"}},
      {"scripts\\init.sqf", Names{"scripts", "init.sqf"}},
      {"a//b\\\\c/", Names{"a", "b", "c"}},
      {"a/../x.sqf", Names{"x.sqf"}},
      {"./x.sqf", Names{"x.sqf"}},
      {"/x.sqf", Names{"x.sqf"}},
      {"C:\\x.sqf", Names{"x.sqf"}},
      {"C:x.sqf", Names{"x.sqf"}},
      {"\\\\server\\share\\x.sqf", Names{"x.sqf"}},
      {"\\\\.\\COM1\\x.sqf", Names{"x.sqf"}},
      {"\\\\?\\C:\\x.sqf", Names{"x.sqf"}},
      {"\\\\?\\UNC\\server\\share\\x.sqf", Names{"x.sqf"}},
      {"a/..", Names{}},
      {"", Names{}},
      {"../x.sqf", std::nullopt},
      {"a/../../x.sqf", std::nullopt},
      {"..", std::nullopt},
      {std::string("x\0y.sqf", 7), std::nullopt},
      {"\\\\?\\C:\\a/b.sqf", std::nullopt},  // only "\" separates in a verbatim path
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(safe_entry_path(name), expected) << name;
}

TEST(Base64, OnlyTheCanonicalFormDecodes) {
  EXPECT_EQ(decode_base64("dGF2cm8=").value_or("?"), "tavro");
  EXPECT_EQ(decode_base64("").value_or("?"), "");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"dGF2cm8", "its length isn't a multiple of four"},
      {"dGF2 cm8=", "its length isn't a multiple of four"},
      {"dGF2cm8*", "invalid character at offset 7"},
      {"dG=2cm8=", "padding before the end (offset 2)"},
      {"dGF2cm9=", "the last character has bits set that carry no data"},
      {"dGF2\ncm8", "invalid character at offset 4"},
  };
  for (const auto& [text, why] : refused) {
    auto r = decode_base64(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), "the zip isn't valid base64: " + why);
  }
}

// Every file below a folder with its content (a large one by its size and
// digest, so that a failure stays readable), links as "-> target".
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::string content = test::read_file(it->path());
      if (content.size() > 1024)
        content = std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content));
      out[rel] = std::move(content);
    }
  }
  return out;
}

// The names in a folder, sorted; none when it is missing.
Names names_in(const fs::path& dir) {
  Names out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Drafts : ::testing::Test {
  tavro::test::TempDir t;
  test::FakeHost host;
  fs::path missions = t.path() / "profile/mpmissions";
  fs::path target = missions / "Op_Test.Altis";
  fs::path outside = t.path() / "outside";
  std::int64_t seconds = 1700000000;
  SecondsClock clock = [this] { return seconds; };

  Drafts() {
    host.dirs = {missions, t.path() / "profile/missions"};
    host.config = t.path() / "config";
    test::write_file(outside / "keep.txt", "not the draft's");
  }
  static Json args(const std::string& folder, const std::string& zip, std::optional<Json> review = std::nullopt) {
    Json a = Json::object();
    a["folder"] = folder;
    a["zip"] = text::base64_encode(zip);
    if (review) a["review"] = *review;
    return a;
  }
  Result<Json> install(const Json& a) { return install_draft(host, a, clock); }
  std::string failure(const Json& a) {
    auto r = install(a);
    EXPECT_FALSE(r.ok());
    return r.ok() ? "<installed>" : r.error().to_string();
  }
  // The next install, of another scenario, which tidies the missions folder
  // first.
  void install_another(const std::string& when) {
    auto r = install(args("Other.Altis", make_zip({file_entry("mission.sqm", "other")})));
    ASSERT_TRUE(r.ok()) << when << ": " << r.error().to_string();
  }
  // The old scenario and the outside folder are as before, nothing was
  // backed up, and nothing of the draft was left beside the scenario.
  void expect_untouched(const std::map<std::string, std::string>& before) {
    EXPECT_EQ(tree(target), before);
    EXPECT_FALSE(fs::exists(host.backups_dir())) << "nothing was backed up";
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"keep.txt", "not the draft's"}}));
    EXPECT_EQ(names_in(missions), before.empty() ? Names{} : Names{"Op_Test.Altis"});
  }
};

TEST_F(Drafts, EntriesInsideOrBesideTheScenarioFolderInstallAlike) {
  auto zip = make_zip({file_entry("Op_Test.Altis/mission.sqm", "first"), file_entry("mission.sqm", "second"),
                       file_entry("op_test.altis/x.sqf", "other case"), file_entry("scripts/", ""),
                       file_entry("scripts/init.sqf", "init"), file_entry("x.sqf", "one"),
                       file_entry("Op_Test.Altis", "named like the folder"), file_entry("empty/", ""),
                       file_entry("x.sqf", "two")});
  auto r = install(args("Op_Test.Altis", zip));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, j(R"({"files":5,"path":")" + target.string() + R"(","previous_kept_at":null,"review":false})"));
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"mission.sqm", "second"},
                                                              {"op_test.altis/x.sqf", "other case"},
                                                              {"scripts/init.sqf", "init"},
                                                              {"x.sqf", "two"}}));
  EXPECT_FALSE(fs::exists(target / "empty"));
  EXPECT_FALSE(fs::exists(host.backups_dir()));
}

TEST_F(Drafts, AReplacedScenarioIsKeptWholeInTheBackups) {
  test::write_file(target / "mission.sqm", "old");
  test::write_file(target / "scripts/old.sqf", "old script");
  fs::create_symlink(outside / "keep.txt", target / "link.txt");
  auto before = tree(target);
  auto r = install(args("Op_Test.Altis", make_zip({file_entry("mission.sqm", "new")})));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  fs::path backup = host.backups_dir() / "Op_Test.Altis-1700000000";
  EXPECT_EQ((*r)["previous_kept_at"], Json(backup.string()));
  EXPECT_EQ(tree(backup), before) << "links are kept as links";
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"mission.sqm", "new"}}));
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "not the draft's");
}

TEST_F(Drafts, TwoReplacementsInOneSecondKeepTwoBackups) {
  test::write_file(target / "mission.sqm", "v1");
  ASSERT_TRUE(install(args("Op_Test.Altis", make_zip({file_entry("mission.sqm", "v2")}))).ok());
  auto second = install(args("Op_Test.Altis", make_zip({file_entry("mission.sqm", "v3")})));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)["previous_kept_at"], Json((host.backups_dir() / "Op_Test.Altis-1700000000-2").string()));
  EXPECT_EQ(test::read_file(host.backups_dir() / "Op_Test.Altis-1700000000/mission.sqm"), "v1");
  EXPECT_EQ(test::read_file(host.backups_dir() / "Op_Test.Altis-1700000000-2/mission.sqm"), "v2");
  seconds = -5;  // a clock before 1970 names the second 0
  ASSERT_TRUE(install(args("Op_Test.Altis", make_zip({file_entry("mission.sqm", "v4")}))).ok());
  EXPECT_EQ(test::read_file(host.backups_dir() / "Op_Test.Altis-0/mission.sqm"), "v3");
}

TEST_F(Drafts, AnEmptyDraftLeavesNoScenarioButTheBackup) {
  test::write_file(target / "mission.sqm", "old");
  auto r = install(args("Op_Test.Altis", make_zip({file_entry("only/", "")})));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["files"], Json(0));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(test::read_file(host.backups_dir() / "Op_Test.Altis-1700000000/mission.sqm"), "old");
}

TEST_F(Drafts, BadArchivesAreRefusedBeforeTheOldScenarioIsTouched) {
  test::write_file(target / "mission.sqm", "old");
  auto before = tree(target);
  auto stored_bzip2 = file_entry("a.sqf", "data");
  stored_bzip2.method = 12;
  auto encrypted = file_entry("a.sqf", "data");
  encrypted.flags = 1;
  auto bad_crc = file_entry("a.sqf", "data");
  bad_crc.crc = 1234;
  auto longer = file_entry("a.sqf", "longer than declared");
  longer.method = 8;
  longer.size = 4;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {make_zip({file_entry("ok.sqf", "1"), file_entry("../x.sqf", "escape")}), "the draft has an unsafe path: ../x.sqf"},
      {make_zip({file_entry("a/../../x.sqf", "escape")}), "the draft has an unsafe path: a/../../x.sqf"},
      {make_zip({file_entry("ok.sqf", "1"), test::symlink_entry("link.sqf", "../../../outside/keep.txt")}),
       "the draft has a symbolic link: link.sqf"},
      {make_zip({file_entry("a", "file"), file_entry("a/b.sqf", "in a folder")}),
       "the draft has both a file and a folder named a"},
      {make_zip({stored_bzip2}), "the entry a.sqf uses compression method 12, which isn't supported"},
      {make_zip({encrypted}), "the entry a.sqf is encrypted"},
      {make_zip({file_entry("ok.sqf", "1"), bad_crc}), "the entry a.sqf is damaged: its CRC-32 doesn't match"},
      {make_zip({file_entry("ok.sqf", "1"), longer}), "the entry a.sqf is longer than its declared size"},
      {"this is no zip archive", "the draft isn't a valid zip: it has no end of central directory record"},
  };
  for (const auto& [zip, message] : cases) {
    EXPECT_EQ(failure(args("Op_Test.Altis", zip)), message);
    expect_untouched(before);
  }
}

// Caps the size of any file this process writes, so that a write fails
// part way as it does on a full disk; lifted when it goes.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    rlimit capped = before_;
    capped.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  rlimit before_{};
  void (*handler_)(int) = nullptr;
};

TEST_F(Drafts, AFailureWhileWritingLeavesTheOldScenarioWhereItWas) {
  test::write_file(target / "mission.sqm", "old");
  test::write_file(target / "scripts/old.sqf", "old script");
  auto before = tree(target);
  std::string cyrillic;  // 200 letters, 400 bytes: one name Windows takes and Linux refuses
  for (int i = 0; i < 200; ++i) cyrillic += "\xD0\x96";
  std::string deep;  // longer than any path the system opens
  for (int i = 0; i < 20; ++i) deep += std::string(250, 'd') + "/";
  auto big = file_entry("textures/big.paa", std::string(2 * 1024 * 1024, 'p'));
  big.method = 8;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {make_zip({file_entry("mission.sqm", "new"), file_entry(cyrillic + ".sqf", "x")}),
       platform::os_error_text(ENAMETOOLONG)},
      {make_zip({file_entry("mission.sqm", "new"), file_entry(deep + "x.sqf", "x")}), platform::os_error_text(ENAMETOOLONG)},
      {make_zip({file_entry("mission.sqm", "new"), big}), platform::os_error_text(EFBIG)},
  };
  FileSizeCap cap(1024 * 1024);
  for (const auto& [zip, message] : cases) {
    EXPECT_EQ(failure(args("Op_Test.Altis", zip)), message);
    expect_untouched(before);
  }
}

TEST_F(Drafts, BackupsOnAnotherFileSystemAreACopy) {
  // /dev/shm is a file system in memory: a folder cannot be renamed into it.
  const fs::path shm = "/dev/shm";
  struct stat here{}, there{};
  if (::stat(t.path().c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system at " << shm;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } config{shm / ("tavro-drafts-test-" + std::to_string(::getpid()))};
  host.config = config.dir;
  test::write_file(target / "mission.sqm", "old");
  test::write_file(target / "scripts/old.sqf", "old script");
  auto before = tree(target);
  auto r = install(args("Op_Test.Altis", make_zip({file_entry("mission.sqm", "new")})));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  fs::path backup = host.backups_dir() / "Op_Test.Altis-1700000000";
  EXPECT_EQ((*r)["previous_kept_at"], Json(backup.string()));
  EXPECT_EQ(tree(backup), before);
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"mission.sqm", "new"}}));
  EXPECT_EQ(names_in(missions), Names{"Op_Test.Altis"}) << "nothing left beside the scenario";
}

TEST_F(Drafts, ANulInANameIsUnsafe) {
  test::write_file(target / "mission.sqm", "old");
  auto before = tree(target);
  const std::string nul("\0", 1);
  // Stored names, and how the message shows them (read as code page 437
  // when they are not UTF-8).
  const std::vector<std::pair<std::string, std::string>> names = {
      {"a" + nul + "b.sqf", "a" + nul + "b.sqf"},
      {"c" + nul + "/../d.sqf", "c" + nul + "/../d.sqf"},
      {"\x82" + nul + ".sqf", "\xC3\xA9" + nul + ".sqf"},
  };
  for (const auto& [stored, shown] : names) {
    EXPECT_EQ(failure(args("Op_Test.Altis", make_zip({file_entry("ok.sqf", "1"), file_entry(stored, "x")}))),
              "the draft has an unsafe path: " + shown);
    expect_untouched(before);
  }
  auto unicode = file_entry("plain.sqf", "x");
  unicode.extra = test::unicode_path_field(unicode.name, "a" + nul + "b.sqf");
  EXPECT_EQ(failure(args("Op_Test.Altis", make_zip({unicode}))), "the draft has an unsafe path: a" + nul + "b.sqf");
  expect_untouched(before);
}

TEST_F(Drafts, ScenariosLargerThanAPullInstall) {
  // A review mission with its sounds and pictures: far more than a pull
  // carries, well within what a draft may unpack to.
  auto sounds = file_entry("sounds/briefing.ogg", std::string(kScenarioLimit + 1024 * 1024, 's'));
  sounds.method = 8;
  auto r = install(args("Op_Test.Altis", make_zip({file_entry("mission.sqm", "m"), sounds})));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(fs::file_size(target / "sounds/briefing.ogg"), kScenarioLimit + 1024 * 1024);
}

TEST_F(Drafts, ZIP64ArchivesInstallAlike) {
  auto deflated = file_entry("scripts/init.sqf", std::string(1000, 'i'));
  deflated.method = 8;
  auto r = install(args("Op_Test.Altis", make_zip({file_entry("mission.sqm", "m"), deflated}, test::ZipLayout::zip64)));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"mission.sqm", "m"},
                                                              {"scripts/init.sqf", std::string(1000, 'i')}}));
}

TEST_F(Drafts, ADraftOverTheLimitIsRefused) {
  // Declared larger than the limit: refused before a byte is unpacked.
  auto bomb = file_entry("bomb.bin", std::string(1024, '\0'));
  bomb.method = 8;
  bomb.size = static_cast<std::uint32_t>(kDraftLimit + 1);
  EXPECT_EQ(failure(args("Op_Test.Altis", make_zip({bomb}))), "the draft is larger than 1 GB");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(names_in(missions), Names{}) << "nothing written";

  // The limit counts the files' declared sizes: exactly the limit passes.
  auto files = [](std::size_t a, std::size_t b) {
    return make_zip({file_entry("a", std::string(a, 'a')), file_entry("b", std::string(b, 'b'))});
  };
  EXPECT_TRUE(read_draft(files(6, 4), "F", 10).ok());
  auto over = read_draft(files(6, 5), "F", 10);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "the draft is larger than 10 bytes");
}

TEST_F(Drafts, ArgumentsAreCheckedBeforeAnythingIsRead) {
  test::write_file(target / "mission.sqm", "old");
  auto before = tree(target);
  const std::string zip = make_zip({file_entry("mission.sqm", "new")});
  // A NUL would end the name where the system reads it: the draft would go
  // into (and back up as) the folder named by the part before it.
  const std::vector<std::string> refused = {".hidden", "a/b", "a\\b", "", std::string("Op_Test.Altis\0.x", 16)};
  for (const std::string& name : refused)
    EXPECT_EQ(failure(args(name, zip)), name + " isn't a scenario folder name");
  EXPECT_EQ(failure(j(R"({"folder":5,"zip":""})")), "no folder");
  EXPECT_EQ(failure(j(R"(["Op_Test.Altis"])")), "no folder");
  EXPECT_EQ(failure(j(R"({"folder":"Op_Test.Altis"})")), "no zip");
  EXPECT_EQ(failure(j(R"({"folder":"Op_Test.Altis","zip":"QQ"})")),
            "the zip isn't valid base64: its length isn't a multiple of four");
  host.dirs.clear();
  EXPECT_EQ(failure(args("Op_Test.Altis", zip)),
            "couldn't find your Arma 3 profile's missions folder; choose a profile in the launcher's settings");
  expect_untouched(before);
}

// A backup copy that fails, at its start or part way, is removed again,
// and the old scenario goes back to its place, whether it swapped places
// with the draft in one step or stepped aside first.
TEST_F(Drafts, ABackupCopyThatFailsIsRemoved) {
  const fs::path large = t.path() / "large";
  test::write_file(large / "mission.sqm", "old");
  test::write_file(large / "textures/big.paa", std::string(2 * 1024 * 1024, 'p'));
  const auto large_before = tree(large);
  auto draft = read_draft(make_zip({file_entry("mission.sqm", "new")}), "Op_Test.Altis");
  ASSERT_TRUE(draft.ok());
  struct Case {
    bool link;             // else a file stands at the target, which no copy reads
    bool refuse_exchange;  // the file system can't swap two names in one step
    std::string message;   // how the failure starts (the text for a file too large varies)
  };
  const std::vector<Case> cases = {
      {false, false, "Not a directory"}, {true, false, ""}, {true, true, ""}, {false, true, "Not a directory"}};
  for (const auto& c : cases) {
    fs::remove_all(missions);
    if (c.link) {
      fs::create_directories(missions);
      fs::create_directory_symlink(large, target);
    } else {
      test::write_file(target, "a file, not a folder");
    }
    DiskSteps disk;
    if (c.refuse_exchange) disk.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    std::string failed = "<placed>";
    {
      FileSizeCap cap(1024 * 1024);  // the copy of big.paa stops part way
      auto placed = place_draft(*draft, target, host.backups_dir(), seconds, disk);
      if (!placed) failed = placed.error().to_string();
    }
    const std::string when = failed + (c.refuse_exchange ? ", without a swap in one step" : "");
    EXPECT_NE(failed, "<placed>");
    EXPECT_EQ(failed.rfind(c.message, 0), 0u) << when;
    EXPECT_EQ(names_in(host.backups_dir()), Names{}) << when;
    EXPECT_EQ(names_in(missions), Names{"Op_Test.Altis"}) << when;
    if (c.link) {
      EXPECT_EQ(fs::read_symlink(target), large) << when;
    } else {
      EXPECT_EQ(test::read_file(target), "a file, not a folder") << when;
    }
    EXPECT_EQ(tree(large), large_before) << when;
  }
}

TEST_F(Drafts, ATargetThatLinksElsewhereIsReplacedNotFollowed) {
  fs::create_directories(missions);
  fs::create_directory_symlink(outside, target);
  auto r = install(args("Op_Test.Altis", make_zip({file_entry("keep.txt", "from the draft")})));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(test::read_file(target / "keep.txt"), "from the draft");
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "not the draft's");
  EXPECT_EQ(test::read_file(host.backups_dir() / "Op_Test.Altis-1700000000/keep.txt"), "not the draft's");
}

TEST_F(Drafts, NamesFromTheUnicodePathFieldOrCodePage437) {
  auto tagged = file_entry("caf\x82.sqf", "tagged");
  tagged.extra = test::unicode_path_field(tagged.name, "caf\xC3\xA9-tagged.sqf");
  auto stale = file_entry("na\x84ve.sqf", "stale");
  stale.extra = test::unicode_path_field(stale.name, "ignored.sqf", false);
  auto flagged = file_entry("\x9A" "ber.sqf", "flagged");  // claims UTF-8 but isn't
  flagged.flags = 0x800;
  auto r = install(args("Op_Test.Altis", make_zip({tagged, stale, flagged, file_entry("\xC3\xBC.sqf", "utf8")})));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"caf\xC3\xA9-tagged.sqf", "tagged"},
                                                              {"na\xC3\xA4ve.sqf", "stale"},
                                                              {"\xC3\x9C" "ber.sqf", "flagged"},
                                                              {"\xC3\xBC.sqf", "utf8"}}));
}

TEST_F(Drafts, TheReviewRecordFollowsTheLastInstall) {
  const std::string zip = make_zip({file_entry("mission.sqm", "x")});
  auto with = install(args("Op_Test.Altis", zip, j(R"({"mission_id":4,"title":"Op"})")));
  ASSERT_TRUE(with.ok());
  EXPECT_EQ((*with)["review"], Json(true));
  EXPECT_EQ(load_reviews(host).at("Op_Test.Altis"), j(R"({"mission_id":4,"title":"Op"})"));
  for (Json review : {Json("text"), Json(), Json::array()}) {
    auto without = install(args("Op_Test.Altis", zip, review));
    ASSERT_TRUE(without.ok());
    EXPECT_EQ((*without)["review"], Json(false));
    EXPECT_EQ(load_reviews(host).count("Op_Test.Altis"), 0u);
  }
}

// A kill, played by a throw from the hook after a given change on disk.
struct Killed {};

// Stops the work it is handed to at its `at`-th change on disk (0: never).
struct KillAt {
  int at = 0;
  int changes = 0;
  bool refuse_exchange = false;
  DiskSteps steps() {
    DiskSteps disk;
    disk.changed = [this] {
      if (++changes == at) throw Killed{};
    };
    if (refuse_exchange) disk.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    return disk;
  }
  // Whether the work was stopped.
  template <class Work>
  bool run(Work work) {
    try {
      work(steps());
      return false;
    } catch (const Killed&) {
      return true;
    }
  }
};

// The install killed after each of its changes on disk in turn, and the
// tidying that follows at the next install killed after each of its own:
// once the tidying has run whole, the scenario folder holds the old
// scenario or the draft, each whole; the old one is whole in the backups
// when it was replaced; nothing else is left beside the scenario or among
// the backups. Where the two folders swap in one step, a scenario stands in
// place even right after the kill.
TEST_F(Drafts, AKilledInstallLeavesAScenarioAndTheNextInstallTidiesUp) {
  test::write_file(outside / "mission.sqm", "linked");
  struct Case {
    std::string name;
    bool link = false;             // the target links to `outside`
    bool refuse_exchange = false;  // the file system can't swap two names in one step
    bool files = true;             // the draft has files
  };
  const std::vector<Case> cases = {
      {"a folder", false, false, true},
      {"a folder where names can't be swapped", false, true, true},
      {"a link to a folder", true, false, true},
      {"a draft without files", false, false, false},
  };
  const std::string other = make_zip({file_entry("mission.sqm", "another")});
  for (const auto& c : cases) {
    const std::string zip = c.files ? make_zip({file_entry("mission.sqm", "new"), file_entry("scripts/new.sqf", "n")})
                                    : make_zip({file_entry("only/", "")});
    const std::map<std::string, std::string> fresh = {{"mission.sqm", "new"}, {"scripts/new.sqf", "n"}};
    auto draft = read_draft(zip, "Op_Test.Altis");
    ASSERT_TRUE(draft.ok());
    const auto outside_before = tree(outside);
    std::map<std::string, std::string> old;
    bool installed = false;
    for (int kill = 1; !installed; ++kill) {
      for (int tidy_kill = 0;; ++tidy_kill) {
        const std::string when = c.name + ", killed at change " + std::to_string(kill) +
                                 (tidy_kill ? ", tidying killed at change " + std::to_string(tidy_kill) : "");
        fs::remove_all(missions);
        fs::remove_all(host.config);
        if (c.link) {
          fs::create_directories(missions);
          fs::create_directory_symlink(outside, target);
        } else {
          test::write_file(target / "mission.sqm", "old");
          test::write_file(target / "scripts/old.sqf", "o");
        }
        old = tree(target);

        KillAt placing{kill, 0, c.refuse_exchange};
        installed = !placing.run([&](const DiskSteps& disk) {
          ASSERT_TRUE(place_draft(*draft, target, host.backups_dir(), seconds, disk).ok()) << when;
        });
        if (c.files && !c.refuse_exchange) {
          EXPECT_TRUE(tree(target) == old || tree(target) == fresh) << when;
        }
        if (tidy_kill > 0) {
          KillAt tidying{tidy_kill};
          if (!tidying.run([&](const DiskSteps& disk) {
                tidy_missions_folder(missions, host.backups_dir(), seconds + 1, disk);
              }))
            break;  // the tidying ran whole: every kill of it was tried
        }
        ASSERT_TRUE(install(args("Other.Altis", other)).ok()) << when;

        const bool replaced = tree(target) != old;
        if (replaced && c.files) {
          EXPECT_EQ(tree(target), fresh) << when;
        }
        Names scenarios = replaced && !c.files ? Names{"Other.Altis"} : Names{"Op_Test.Altis", "Other.Altis"};
        EXPECT_EQ(names_in(missions), scenarios) << when;
        const Names backups = names_in(host.backups_dir());
        EXPECT_EQ(backups.empty(), !replaced) << when;
        for (const auto& backup : backups) {
          EXPECT_EQ(backup.rfind("Op_Test.Altis-", 0), 0u) << when << ": " << backup;
          EXPECT_EQ(tree(host.backups_dir() / backup), old) << when << ": " << backup;
        }
        EXPECT_EQ(tree(outside), outside_before) << when;
        if (installed) break;
      }
    }
  }
}

// Another install's tidying, or a removal cut short, between two written
// files of a draft: the install fails, and the old scenario stays in place,
// whole (or no scenario, where none stood).
TEST_F(Drafts, ADraftFolderChangedWhileItIsWrittenIsNeverSwappedIn) {
  auto draft = read_draft(make_zip({file_entry("mission.sqm", "new"), file_entry("scripts/a.sqf", "a"),
                                    file_entry("scripts/b.sqf", "b")}),
                          "Op_Test.Altis");
  ASSERT_TRUE(draft.ok());
  auto draft_folder = [&] {
    for (const auto& entry : fs::directory_iterator(missions))
      if (entry.path().filename().string().starts_with(".tavro-draft-")) return entry.path();
    return fs::path();
  };
  const std::string removed = "another program removed the draft's folder while the draft was written";
  const std::string emptied = "another program removed mission.sqm from the draft's folder while the draft was written";
  struct Case {
    std::string what;
    std::function<void()> meddle;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another install tidies the missions folder",
       [&] { tidy_missions_folder(missions, host.backups_dir(), seconds); }, removed},
      {"a written file is removed", [&] { fs::remove(draft_folder() / "mission.sqm"); }, emptied},
  };
  for (const auto& c : cases) {
    for (bool old_scenario : {true, false}) {
      const std::string when = c.what + (old_scenario ? "" : ", no scenario in place");
      fs::remove_all(missions);
      fs::create_directories(missions);
      if (old_scenario) {
        test::write_file(target / "mission.sqm", "old");
        test::write_file(target / "scripts/old.sqf", "o");
      }
      const auto before = tree(target);
      int changes = 0;
      DiskSteps disk;
      disk.changed = [&] {
        if (++changes == 2) c.meddle();  // the first file is written
      };
      auto placed = place_draft(*draft, target, host.backups_dir(), seconds, disk);
      ASSERT_FALSE(placed.ok()) << when << ": reported " << placed->files << " files";
      EXPECT_EQ(placed.error().to_string(), c.message) << when;
      EXPECT_EQ(tree(target), before) << when;
      EXPECT_EQ(names_in(missions), old_scenario ? Names{"Op_Test.Altis"} : Names{}) << when;
      EXPECT_EQ(names_in(host.backups_dir()), Names{}) << when;
    }
  }
}

// Another program renames the draft's folder away and puts a folder of its
// own in its place just before the install moves it, at each of the
// install's moves in turn: the install fails, the old scenario (or none)
// stays in place, and the other program's folder is neither installed nor
// removed: it is back at the draft's side name, and stays there through the
// next install's tidying.
TEST_F(Drafts, AFolderSwappedInForTheDraftIsNeverInstalled) {
  const std::string zip = make_zip({file_entry("mission.sqm", "new"), file_entry("scripts/a.sqf", "a")});
  const fs::path away = t.path() / "away";
  const std::map<std::string, std::string> foreign = {{"mission.sqm", "foreign"}};
  struct Case {
    std::string what;
    bool old_scenario;
    bool refuse_exchange;  // the file system can't swap two names in one step
    int moves;             // how often the install moves the draft by name
  };
  const std::vector<Case> cases = {
      {"nothing in place", false, false, 1},
      {"a scenario in place", true, false, 2},
      {"a scenario in place, names not swapped in one step", true, true, 4},
  };
  for (const auto& c : cases) {
    for (int swap_at = 1;; ++swap_at) {
      const std::string when = c.what + ", swapped before move " + std::to_string(swap_at);
      fs::remove_all(missions);
      fs::remove_all(host.config);
      fs::remove_all(away);
      fs::create_directories(missions);
      if (c.old_scenario) {
        test::write_file(target / "mission.sqm", "old");
        test::write_file(target / "scripts/old.sqf", "o");
      }
      const auto before = tree(target);
      int moves = 0;
      fs::path draft_name;  // where the draft was written
      DiskSteps disk;
      if (c.refuse_exchange) disk.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
      disk.moving = [&](const fs::path& from) {
        if (draft_name.empty()) draft_name = from;
        if (++moves != swap_at) return;
        fs::rename(from, away);
        test::write_file(from / "mission.sqm", "foreign");
      };
      auto r = install_draft(host, args("Op_Test.Altis", zip), clock, disk);
      if (swap_at > c.moves) {
        ASSERT_TRUE(r.ok()) << when << ": " << r.error().to_string();
        EXPECT_EQ(moves, c.moves) << when;
        EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"mission.sqm", "new"}, {"scripts/a.sqf", "a"}}));
        break;
      }
      ASSERT_FALSE(r.ok()) << when << ": reported " << r->dump();
      EXPECT_EQ(r.error().to_string(), "another program replaced the draft's folder while the draft was put in place")
          << when;
      EXPECT_EQ(tree(target), before) << when;
      EXPECT_EQ(tree(draft_name), foreign) << when;
      Names left = {draft_name.filename().string()};
      if (c.old_scenario) left.push_back("Op_Test.Altis");
      std::sort(left.begin(), left.end());
      EXPECT_EQ(names_in(missions), left) << when << ": no holder is left";
      EXPECT_EQ(names_in(host.backups_dir()), Names{}) << when;
      install_another(when);
      EXPECT_EQ(tree(draft_name), foreign) << when << ": the next install removed the other program's folder";
      left.push_back("Other.Altis");
      std::sort(left.begin(), left.end());
      EXPECT_EQ(names_in(missions), left) << when << ", after the next install";
    }
  }
}

// Another program taking the old scenario from an install and putting
// something of its own in its place: the draft, what the scenario folder
// holds before and after, and where the other program puts the old
// scenario.
struct OldScenarioTaken : Drafts {
  enum class Put { nothing, folder, link, file };
  Result<Draft> draft =
      read_draft(make_zip({file_entry("mission.sqm", "new"), file_entry("scripts/a.sqf", "a")}), "Op_Test.Altis");
  const std::map<std::string, std::string> fresh = {{"mission.sqm", "new"}, {"scripts/a.sqf", "a"}};
  const std::map<std::string, std::string> old = {{"mission.sqm", "old"}, {"scripts/old.sqf", "o"}};
  const fs::path away = t.path() / "away";
  const fs::path blocked = t.path() / "blocked";  // a file: no backups can be made below it

  OldScenarioTaken() { test::write_file(blocked, "not a folder"); }
  static std::string named(Put put) {
    switch (put) {
      case Put::nothing: return "nothing";
      case Put::folder: return "a folder";
      case Put::link: return "a link";
      case Put::file: return "a file";
    }
    return "";
  }
  // The old scenario alone in its place.
  void start_over() {
    fs::remove_all(missions);
    fs::remove_all(host.backups_dir());
    fs::remove_all(away);
    test::write_file(target / "mission.sqm", "old");
    test::write_file(target / "scripts/old.sqf", "o");
  }
  void intrude(const fs::path& at, Put put) {
    if (put == Put::folder) test::write_file(at / "mission.sqm", "foreign");
    if (put == Put::link) fs::create_directory_symlink(outside, at);
    if (put == Put::file) test::write_file(at, "foreign");
  }
  // The old scenario taken away from `at`, and `put` put there.
  void take_from(const fs::path& at, Put put) {
    fs::rename(at, away);
    intrude(at, put);
  }
  // Beside the scenario, what the other program put there is at the draft's
  // side name, whole; no holder is left.
  void expect_kept(Put put, const std::string& when) {
    Names left = names_in(missions);
    std::erase(left, "Op_Test.Altis");
    std::erase(left, "Other.Altis");
    if (put == Put::nothing) {
      EXPECT_EQ(left, Names{}) << when;
      return;
    }
    ASSERT_EQ(left.size(), 1u) << when;
    EXPECT_TRUE(left.front().starts_with(".tavro-draft-")) << when << ": " << left.front();
    const fs::path kept = missions / left.front();
    if (put == Put::link) {
      ASSERT_TRUE(fs::is_symlink(kept)) << when;
      EXPECT_EQ(fs::read_symlink(kept), outside) << when;
    } else if (put == Put::file) {
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(kept))) << when;
      EXPECT_EQ(test::read_file(kept), "foreign") << when;
    } else {
      EXPECT_EQ(folder_tree(kept), (std::map<std::string, std::string>{{"mission.sqm", "foreign"}})) << when;
    }
  }
  // The tree of a folder; a link or a file is none.
  static std::map<std::string, std::string> folder_tree(const fs::path& path) {
    if (fs::is_directory(fs::symlink_status(path))) return tree(path);
    return {{"(no folder)", ""}};
  }
};

// Another program takes the old scenario out of its holder, putting
// nothing, a folder, a link or a file of its own there, before each of the old
// scenario's moves out of the holder (to the backups, or back into place
// when the backup fails), before the install looks for it or between the
// look and the move: the install fails in words, the draft keeps the
// scenario's place, and what the other program put there is neither backed
// up, nor put at the scenario's name, nor removed: it is at the draft's side
// name, and stays there through the next install's tidying.
TEST_F(OldScenarioTaken, TheOldScenarioTakenFromItsHolderIsNeverBackedUpOrPutBack) {
  ASSERT_TRUE(draft.ok());
  struct Case {
    std::string what;
    bool refuse_exchange;  // the file system can't swap two names in one step
    bool backup_fails;     // so the old scenario is put back
    int moves;             // the old scenario's moves out of the holder, when nobody meddles
  };
  const std::vector<Case> cases = {
      {"swapped in one step", false, false, 1},
      {"stepped aside", true, false, 1},
      {"swapped in one step, the backup failing", false, true, 2},
      {"stepped aside, the backup failing", true, true, 2},
  };
  for (const auto& c : cases) {
    for (Put put : {Put::nothing, Put::folder, Put::link, Put::file}) {
      for (int meddle_at = 1;; ++meddle_at) {
        const std::string when = c.what + ", " + named(put) + " put in its place at call " + std::to_string(meddle_at);
        start_over();
        int calls = 0;
        DiskSteps disk;
        if (c.refuse_exchange) disk.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
        disk.moving_old = [&](const fs::path& from, bool) {
          if (++calls == meddle_at) take_from(from, put);
        };
        const fs::path backups = c.backup_fails ? blocked / "backups" : host.backups_dir();
        auto placed = place_draft(*draft, target, backups, seconds, disk);
        EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"keep.txt", "not the draft's"}})) << when;
        if (meddle_at > 2 * c.moves) {  // nobody meddled
          EXPECT_EQ(calls, 2 * c.moves) << when;
          if (c.backup_fails) {
            ASSERT_FALSE(placed.ok()) << when;
            EXPECT_TRUE(placed.error().to_string().starts_with("Not a directory")) << when << ": "
                                                                                << placed.error().to_string();
            EXPECT_EQ(tree(target), old) << when;
          } else {
            ASSERT_TRUE(placed.ok()) << when << ": " << placed.error().to_string();
            EXPECT_EQ(tree(target), fresh) << when;
            ASSERT_TRUE(placed->previous_kept_at) << when;
            EXPECT_EQ(tree(*placed->previous_kept_at), old) << when;
          }
          EXPECT_EQ(names_in(missions), Names{"Op_Test.Altis"}) << when;
          break;
        }
        ASSERT_FALSE(placed.ok()) << when << ": placed, the backup at "
                                  << placed->previous_kept_at.value_or("(none)").string();
        EXPECT_EQ(placed.error().to_string(),
                  "another program replaced the old scenario's folder while the draft was put in place")
            << when;
        EXPECT_FALSE(fs::is_symlink(target)) << when;
        EXPECT_EQ(tree(target), fresh) << when;
        EXPECT_EQ(tree(away), old) << when << ": the old scenario where the other program put it";
        EXPECT_EQ(names_in(host.backups_dir()), Names{}) << when;
        expect_kept(put, when);
        install_another(when);
        expect_kept(put, when + ", after the next install");
      }
    }
  }
}

// Another program acts right after each rename that moves the old scenario
// (and just before the first): it takes the old scenario away and puts a
// folder, a link or a file of its own where the old scenario should be, or
// into the holder once the old scenario has left it for the backups. What
// it put there is never backed up, put at the scenario's name or removed: it
// ends at the draft's side name, whole, through the next install's tidying
// too; the draft keeps the scenario's
// place; and the install fails in words, unless the old scenario was
// already whole in its backup.
TEST_F(OldScenarioTaken, AnotherProgramsFolderLinkOrFileIsNeverTakenForTheOldScenario) {
  ASSERT_TRUE(draft.ok());
  const std::string taken = "another program replaced the old scenario's folder while the draft was put in place";
  enum class When {
    before_it_moves,    // at the scenario's name, just before the old scenario moves into the holder
    in_the_holder,      // right after it moved into the holder
    in_the_backups,     // right after it moved to its backup
    after_it_left,      // into the holder, right after it left for its backup
    put_back,           // at the scenario's name, right after it was put back there (the backup failed)
  };
  const std::vector<std::pair<When, std::string>> moments = {
      {When::before_it_moves, "at the scenario's name just before the old scenario moves"},
      {When::in_the_holder, "in the holder right after the old scenario moved in"},
      {When::in_the_backups, "at the backup right after the old scenario moved there"},
      {When::after_it_left, "in the holder right after the old scenario left it"},
      {When::put_back, "at the scenario's name right after the old scenario was put back"},
  };
  for (bool refuse_exchange : {false, true}) {
    for (const auto& [moment, told] : moments) {
      for (Put put : {Put::folder, Put::link, Put::file}) {
        const std::string when = named(put) + " " + told + (refuse_exchange ? ", names not swapped in one step" : "");
        start_over();
        bool meddled = false;
        fs::path held;  // the old scenario's place in its holder
        DiskSteps disk;
        if (refuse_exchange) disk.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
        // The draft's first move from the holder comes before the old
        // scenario's first move.
        disk.moving = [&](const fs::path& from) {
          const bool from_holder = from.parent_path().filename().string().starts_with(".tavro-old-");
          if (moment == When::before_it_moves && !meddled && from_holder) {
            meddled = true;
            take_from(target, put);
          }
        };
        disk.moved_old = [&](const fs::path& to) {
          if (held.empty()) held = to;
          if (meddled) return;
          const bool to_backups = to.parent_path() == host.backups_dir();
          if ((moment == When::in_the_holder && to == held) || (moment == When::in_the_backups && to_backups) ||
              (moment == When::put_back && to == target)) {
            meddled = true;
            take_from(to, put);
          } else if (moment == When::after_it_left && to_backups) {
            meddled = true;
            intrude(held, put);
          }
        };
        const bool backup_fails = moment == When::put_back;
        const fs::path backups = backup_fails ? blocked / "backups" : host.backups_dir();
        auto placed = place_draft(*draft, target, backups, seconds, disk);
        // Each case is checked whole, whatever the others gave.
        [&] {
          ASSERT_TRUE(meddled) << when;
          EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"keep.txt", "not the draft's"}})) << when;
          EXPECT_EQ(folder_tree(target), fresh) << when;
          if (moment == When::after_it_left) {
            // The old scenario was whole in its backup: the install is done.
            ASSERT_TRUE(placed.ok()) << when << ": " << placed.error().to_string();
            ASSERT_TRUE(placed->previous_kept_at) << when;
            EXPECT_EQ(tree(*placed->previous_kept_at), old) << when;
            EXPECT_EQ(names_in(host.backups_dir()).size(), 1u) << when;
          } else {
            ASSERT_FALSE(placed.ok()) << when << ": placed, the backup at "
                                      << placed->previous_kept_at.value_or("(none)").string();
            EXPECT_EQ(placed.error().to_string(), taken) << when;
            EXPECT_EQ(folder_tree(away), old) << when << ": the old scenario where the other program put it";
            EXPECT_EQ(names_in(host.backups_dir()), Names{}) << when << ": nothing was backed up";
          }
          expect_kept(put, when);
          install_another(when);
          expect_kept(put, when + ", after the next install");
        }();
      }
    }
  }
}

// A holder of an install's turn that is alive but never lets go: the
// install waits its bound (30 s of pauses), then fails with the old scenario
// in place, and installs again once the holder lets go.
TEST_F(Drafts, AnInstallWaitsForAHolderThatNeverLetsGoOnlySoLong) {
  test::write_file(target / "mission.sqm", "old");
  const auto old = tree(target);
  const std::string zip = make_zip({file_entry("mission.sqm", "new")});
  // Holds a lock of the turn through a descriptor of its own, as another
  // process would; the returned function lets go.
  auto hold_flock = [](const fs::path& path, int flags) {
    auto fd = std::make_shared<platform::UniqueFd>(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd->ok()) << path;
    EXPECT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0) << path;
    return std::function<void()>([fd] { *fd = platform::UniqueFd(); });
  };
  // Another install of this process, stopped inside its turn until let go.
  auto hold_install = [&] {
    auto go = std::make_shared<std::atomic<bool>>(false);
    auto inside = std::make_shared<std::atomic<bool>>(false);
    auto other = std::make_shared<std::thread>([this, go, inside] {
      DiskSteps disk;
      disk.changed = [&] {
        *inside = true;
        wait_until([&] { return go->load(); }, std::chrono::hours(1));
      };
      EXPECT_TRUE(install_draft(host, args("Other.Altis", make_zip({file_entry("mission.sqm", "o")})), clock, disk).ok());
    });
    EXPECT_TRUE(wait_until([&] { return inside->load(); }));
    return std::function<void()>([go, other] {
      *go = true;
      other->join();
    });
  };
  struct Case {
    std::string what;
    std::function<std::function<void()>()> hold;
    std::string message;
  };
  fs::create_directories(host.config);
  const std::vector<Case> cases = {
      {"the missions folder", [&] { return hold_flock(missions, O_RDONLY | O_DIRECTORY); },
       "another program is installing into this missions folder"},
      {"the backups", [&] { return hold_flock(host.config / "eden-backups.lock", O_RDWR | O_CREAT); },
       "another program is installing a draft with the backups in " + host.backups_dir().string()},
      {"another install of this launcher", hold_install, "the launcher is still installing another draft"},
  };
  for (const auto& c : cases) {
    auto let_go = c.hold();
    std::chrono::milliseconds waited{0};
    bool told = false;
    DiskSteps disk;
    disk.waiting = [&] { told = true; };
    disk.pause = [&](std::chrono::milliseconds d) { waited += d; };
    // On a thread, so that an install that waits for ever fails the test
    // instead of hanging it.
    std::atomic<bool> done{false};
    Result<Json> r = Error("not run");
    std::thread installing([&] {
      r = install_draft(host, args("Op_Test.Altis", zip), clock, disk);
      done = true;
    });
    EXPECT_TRUE(wait_until([&] { return done.load(); })) << c.what << ": still waiting";
    let_go();
    installing.join();
    ASSERT_FALSE(r.ok()) << c.what << ": installed while another held the turn";
    EXPECT_EQ(r.error().to_string(), c.message) << c.what;
    EXPECT_TRUE(told) << c.what;
    EXPECT_EQ(waited, std::chrono::seconds(30)) << c.what;
    EXPECT_EQ(tree(target), old) << c.what;
    EXPECT_FALSE(fs::exists(host.backups_dir() / "Op_Test.Altis-1700000000")) << c.what;

    auto again = install(args("Op_Test.Altis", zip));
    ASSERT_TRUE(again.ok()) << c.what << ": " << again.error().to_string();
    EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"mission.sqm", "new"}})) << c.what;
    fs::remove_all(host.backups_dir());
    test::write_file(target / "mission.sqm", "old");
  }
}

// A child process that runs `body` and ends with the status it returns.
pid_t run_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A second process installs into the same missions folder while the first
// is between two written files of its draft: it waits for its turn, and
// both scenarios are installed whole.
TEST_F(Drafts, InstallsOfTwoProcessesTakeTurns) {
  test::write_file(target / "mission.sqm", "old");
  test::write_file(target / "scripts/old.sqf", "o");
  const auto old = tree(target);
  const std::string zip = make_zip({file_entry("mission.sqm", "new"), file_entry("scripts/a.sqf", "a"),
                                    file_entry("scripts/b.sqf", "b")});
  int go[2], heard[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);
  const pid_t child = run_child([&] {
    ::close(go[1]);
    ::close(heard[0]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) return 3;
    DiskSteps disk;
    disk.waiting = [&] { (void)!::write(heard[1], "w", 1); };
    return install_draft(host, args("Other.Altis", make_zip({file_entry("mission.sqm", "another")})), clock, disk).ok()
               ? 0
               : 1;
  });
  ASSERT_GT(child, 0);
  ::close(go[0]);
  ::close(heard[1]);
  int changes = 0;
  DiskSteps disk;
  disk.changed = [&] {
    if (++changes != 2) return;  // the first file of the draft is written
    (void)!::write(go[1], "g", 1);
    // The other install says it waits for its turn, or (were there no
    // turns) runs whole and ends.
    pollfd p{heard[0], POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(test::kGuard).count()));
  };
  auto r = install_draft(host, args("Op_Test.Altis", zip), clock, disk);
  ::close(go[1]);
  ::close(heard[0]);
  EXPECT_EQ(exit_status(child), 0) << "the other install";
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{
                              {"mission.sqm", "new"}, {"scripts/a.sqf", "a"}, {"scripts/b.sqf", "b"}}));
  EXPECT_EQ(tree(missions / "Other.Altis"), (std::map<std::string, std::string>{{"mission.sqm", "another"}}));
  EXPECT_EQ(names_in(missions), (Names{"Op_Test.Altis", "Other.Altis"}));
  EXPECT_EQ(tree(host.backups_dir() / "Op_Test.Altis-1700000000"), old);
}

// Two processes that install two scenarios of one missions folder at the
// same moment, many times over: both report success, and both scenarios
// and both backups are whole.
TEST_F(Drafts, TwoProcessesInstallingAtOnceBothInstallWhole) {
  std::vector<std::pair<std::string, std::string>> installs;  // folder, archive
  std::map<std::string, std::map<std::string, std::string>> fresh;
  for (const std::string name : {"a", "b"}) {
    const std::string folder = name == "a" ? "A.Altis" : "B.Altis";
    std::vector<ZipEntrySpec> files;
    for (int i = 0; i < 300; ++i) {
      const std::string path = "scripts/" + name + std::to_string(i) + ".sqf";
      files.push_back(file_entry(path, name + std::to_string(i)));
      fresh[folder][path] = name + std::to_string(i);
    }
    files.push_back(file_entry("mission.sqm", name));
    fresh[folder]["mission.sqm"] = name;
    installs.emplace_back(folder, make_zip(files));
  }
  for (int round = 0; round < 20; ++round) {
    const std::string when = "round " + std::to_string(round);
    fs::remove_all(missions);
    fs::remove_all(host.config);
    for (const auto& [folder, zip] : installs) test::write_file(missions / folder / "mission.sqm", "old " + folder);
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (const auto& [folder, zip] : installs) {
      children.push_back(run_child([&, folder = folder, zip = zip] {
        ::close(go[1]);
        char byte = 0;
        (void)!::read(go[0], &byte, 1);  // the end of the pipe: both start
        return install(args(folder, zip)).ok() ? 0 : 1;
      }));
      ASSERT_GT(children.back(), 0) << when;
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t child : children) EXPECT_EQ(exit_status(child), 0) << when;
    EXPECT_EQ(names_in(missions), (Names{"A.Altis", "B.Altis"})) << when;
    for (const auto& [folder, zip] : installs) {
      EXPECT_EQ(tree(missions / folder), fresh[folder]) << when << ": " << folder;
      EXPECT_EQ(tree(host.backups_dir() / (folder + "-1700000000")),
                (std::map<std::string, std::string>{{"mission.sqm", "old " + folder}}))
          << when << ": " << folder;
    }
  }
}

// The tidying knows its own side folders by their exact names, as the
// launcher writes them, and leaves a player's folders of near names alone.
TEST_F(Drafts, TheTidyingLeavesFoldersOfNearNamesAlone) {
  const Names near = {
      ".tavro-draft-mine",      ".tavro-draft-0123abc",    ".tavro-draft-0123abcde",
      ".tavro-draft-0123ABCD",  ".tavro-draft-0123abcd.x", ".tavro-draft-",
      ".tavro-draft",           ".tavro-old-1-x",          ".tavro-old-1-0123abc",
      ".tavro-old-1-0123abcd-x", ".tavro-old-01-0123abcd", ".tavro-old--0123abcd",
      ".tavro-old-g-0123abcd",  ".tavro-old-A-0123abcd",   ".tavro-old-10000000000000000-0123abcd",
      ".tavro-old-1-0123ABCD",  ".tavro-old-0123abcd",     ".tavro-old-",
  };
  for (const auto& name : near) {
    test::write_file(missions / name / "Mine.Altis/mission.sqm", "mine");
    test::write_file(missions / name / ".notes", "notes");
    test::write_file(missions / (name + "-dots") / ".only-dots", "dots");
  }
  for (const char* name : {".tavro-copy-mine", ".tavro-copy-0123ABCD", ".tavro-copy-0123abcd0"})
    test::write_file(host.backups_dir() / name / "mission.sqm", "mine");
  // A folder of a draft's exact name that no install of this launcher made
  // is another program's.
  test::write_file(missions / ".tavro-draft-89abcdef/mission.sqm", "not a draft");
  const auto players = tree(missions);
  const auto players_backups = tree(host.backups_dir());

  // What an install cut short leaves: a draft, a holder with a scenario
  // (not the draft of the inode in its name), an empty holder, a copy.
  auto draft = read_draft(make_zip({file_entry("mission.sqm", "new"), file_entry("b.sqf", "b")}), "Op_Test.Altis");
  ASSERT_TRUE(draft.ok());
  KillAt killed{2};  // its first file written
  ASSERT_TRUE(killed.run([&](const DiskSteps& disk) { (void)place_draft(*draft, target, host.backups_dir(), seconds, disk); }));
  ASSERT_NE(tree(missions), players) << "the draft is left";
  test::write_file(missions / ".tavro-old-1-0123abcd/Held.Altis/mission.sqm", "held");
  fs::create_directories(missions / ".tavro-old-ffffffffffffffff-00000000");
  test::write_file(host.backups_dir() / ".tavro-copy-89abcdef/mission.sqm", "part");
  tidy_missions_folder(missions, host.backups_dir(), seconds);

  auto expected = players;
  expected["Held.Altis/mission.sqm"] = "held";
  EXPECT_EQ(tree(missions), expected);
  EXPECT_EQ(tree(host.backups_dir()), players_backups);
  for (const char* own : {".tavro-old-1-0123abcd", ".tavro-old-ffffffffffffffff-00000000"})
    EXPECT_FALSE(fs::exists(missions / own)) << own;
}

// A draft a crash left, swapped for another program's folder just before
// the tidying moves it: the tidying moves it to a new side name and looks
// again, and what it finds there is not its draft, so it stays.
TEST_F(Drafts, TheTidyingNeverRemovesAFolderSwappedInForALeftDraft) {
  auto draft = read_draft(make_zip({file_entry("mission.sqm", "new")}), "Op_Test.Altis");
  ASSERT_TRUE(draft.ok());
  KillAt killed{2};  // its file written
  ASSERT_TRUE(killed.run([&](const DiskSteps& disk) { (void)place_draft(*draft, target, host.backups_dir(), seconds, disk); }));
  const fs::path away = t.path() / "away";
  DiskSteps disk;
  bool meddled = false;
  disk.moving = [&](const fs::path& from) {
    meddled = true;
    fs::rename(from, away);
    test::write_file(from / "mission.sqm", "foreign");
  };
  tidy_missions_folder(missions, host.backups_dir(), seconds, disk);
  ASSERT_TRUE(meddled);
  const Names left = names_in(missions);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.front().starts_with(".tavro-draft-")) << left.front();
  EXPECT_EQ(tree(missions / left.front()), (std::map<std::string, std::string>{{"mission.sqm", "foreign"}}));
  EXPECT_EQ(tree(away), (std::map<std::string, std::string>{{"mission.sqm", "new"}}));
}

// The tidying empties a holder only of what it found there: a folder
// another program puts in the holder right after the scenario went back to
// its name is left where it is, and so is the holder.
TEST_F(Drafts, TheTidyingNeverRemovesWhatAnotherProgramPutInAHolder) {
  const fs::path holder = missions / ".tavro-old-1-0123abcd";
  test::write_file(holder / "Held.Altis/mission.sqm", "held");
  DiskSteps disk;
  bool meddled = false;
  disk.changed = [&] {
    if (meddled || fs::exists(holder / "Held.Altis")) return;
    meddled = true;
    test::write_file(holder / "Held.Altis/mission.sqm", "foreign");
  };
  tidy_missions_folder(missions, host.backups_dir(), seconds, disk);
  ASSERT_TRUE(meddled);
  EXPECT_EQ(tree(missions / "Held.Altis"), (std::map<std::string, std::string>{{"mission.sqm", "held"}}));
  EXPECT_EQ(tree(holder), (std::map<std::string, std::string>{{"Held.Altis/mission.sqm", "foreign"}}));
}

TEST(CopyDirAll, CopiesTheTreeAndFailsOnAFile) {
  tavro::test::TempDir t;
  test::write_file(t.path() / "from/a.txt", "a");
  test::write_file(t.path() / "from/sub/b.txt", "b");
  fs::create_directory(t.path() / "from/empty");
  test::write_file(t.path() / "to/a.txt", "replaced");
  ASSERT_TRUE(copy_dir_all(t.path() / "from", t.path() / "to").ok());
  EXPECT_EQ(tree(t.path() / "to"), tree(t.path() / "from"));
  EXPECT_TRUE(fs::is_directory(t.path() / "to/empty"));
  auto r = copy_dir_all(t.path() / "from/a.txt", t.path() / "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("Not a directory", 0), 0u);
}

}  // namespace
}  // namespace tavro::eden
