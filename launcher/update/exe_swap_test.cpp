/*
 * Checks the swap, the clean-up, the choice of the launcher's own file and the uninstall entry.
 * The swap and clean-up tests work on real files in a temporary folder, through a wrapper that
 * logs operations, makes a set number of them fail and records waits instead of sleeping. The
 * own-file test first changes the process's environment for one scope at a time, then feeds the
 * rule a table of cases directly. The entry tests write to a record in memory that outlives the
 * entry object, so it can be inspected after the call.
 */
#include "launcher/update/exe_swap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "tests/support/temp_dir.h"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;
using tavro::test::read_file;
using tavro::test::TempDir;

// Real files, with renames and removals that can be made to fail, and
// waits that are only counted.
struct Files {
  // Has to be declared before `ops`, which is initialized as a copy of it. `ops.exists` is not
  // replaced, so the clean-up loop sees whether the file is really gone.
  UpdateFiles real = real_update_files();
  UpdateFiles ops = real;
  std::vector<std::string> log;  // what was done, by file name
  std::map<std::string, int> failing_renames;  // target name -> failures left
  std::map<std::string, int> failing_removals;
  std::vector<std::chrono::milliseconds> sleeps;

  // The operations capture `this`, so a copied Files would go on logging to the original. They log
  // before they decide to fail, so failed attempts show up in the log too.
  Files() {
    ops.rename = [this](const fs::path& from, const fs::path& to) -> Status {
      log.push_back("rename " + from.filename().string() + " " + to.filename().string());
      // Uses up one failure per call: a count of 1 refuses the first rename onto that name and
      // lets the next through. A name that isn't in the map doesn't fail here.
      if (auto it = failing_renames.find(to.filename().string()); it != failing_renames.end() && it->second-- > 0)
        return Error("Permission denied (os error 13)");
      return real.rename(from, to);
    };
    ops.remove = [this](const fs::path& p) -> Status {
      log.push_back("remove " + p.filename().string());
      if (auto it = failing_removals.find(p.filename().string()); it != failing_removals.end() && it->second-- > 0)
        return Error("The process cannot access the file (os error 32)");
      return real.remove(p);
    };
    ops.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
  }
};

// A test starts with an installed build and a downloaded one, and no old file. `dir` comes first
// because the initializers after it write into the folder.
struct Swap : ::testing::Test {
  TempDir dir;
  fs::path exe = dir.write("tavro-launcher.exe", "current build");
  fs::path update = dir.write("tavro-launcher.exe.update", "new build");
  fs::path old = dir / "tavro-launcher.exe.old";
  Files files;
};

// The suffix goes after the whole name, so an extension such as .AppImage is kept rather than
// replaced.
TEST_F(Swap, SideFilesAreNamedAfterTheExecutable) {
  EXPECT_EQ(update_file_of("/opt/t/launcher"), fs::path("/opt/t/launcher.update"));
  EXPECT_EQ(old_file_of("/opt/t/launcher.AppImage"), fs::path("/opt/t/launcher.AppImage.old"));
}

TEST_F(Swap, PutsTheNewBuildInPlaceAndKeepsThePreviousOne) {
  // This leftover has to make way for the current build, which takes over its name.
  dir.write("tavro-launcher.exe.old", "a build from an earlier update");
  ASSERT_TRUE(swap_in_update(exe, update, files.ops).ok());
  EXPECT_EQ(read_file(exe), "new build");
  EXPECT_EQ(read_file(old), "current build");
  EXPECT_FALSE(fs::exists(update));
  EXPECT_EQ(files.log, (std::vector<std::string>{"remove tavro-launcher.exe.old",
                                                 "rename tavro-launcher.exe tavro-launcher.exe.old",
                                                 "rename tavro-launcher.exe.update tavro-launcher.exe"}));
}

TEST_F(Swap, AFailedFirstMoveChangesNothing) {
  // Failures are keyed by the target's name, so this one hits the move of the current build to the
  // old file.
  files.failing_renames["tavro-launcher.exe.old"] = 1;
  auto st = swap_in_update(exe, update, files.ops);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "can't replace " + exe.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(read_file(exe), "current build");
  EXPECT_EQ(read_file(update), "new build");
}

TEST_F(Swap, AFailedSecondMoveRollsBack) {
  files.failing_renames["tavro-launcher.exe"] = 1;  // the update into place; the rollback goes through
  auto st = swap_in_update(exe, update, files.ops);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "can't replace " + exe.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(read_file(exe), "current build");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(files.log.back(), "rename tavro-launcher.exe.old tavro-launcher.exe");
}

TEST_F(Swap, AFailedRollbackLeavesThePreviousBuildInTheOldFile) {
  // The update's move and the rollback have the same target, so a count of 2 makes both fail and
  // leaves nothing at `exe`.
  files.failing_renames["tavro-launcher.exe"] = 2;
  auto st = swap_in_update(exe, update, files.ops);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "can't replace " + exe.string() + ": Permission denied (os error 13)")
      << "the error is the failed move's, not the rollback's";
  EXPECT_EQ(read_file(old), "current build");
}

TEST_F(Swap, CleanUpWithoutLeftoversEndsAfterOneAttempt) {
  // The fixture wrote an update file; without it both removals fail on missing files, and the
  // clean-up ignores that.
  fs::remove(update);
  remove_update_leftovers(exe, files.ops);
  EXPECT_EQ(files.log, (std::vector<std::string>{"remove tavro-launcher.exe.old", "remove tavro-launcher.exe.update"}));
  EXPECT_TRUE(files.sleeps.empty());
  EXPECT_EQ(read_file(exe), "current build");
}

// There is no old file here, so the first attempt removes the update and the loop ends without a
// pause.
TEST_F(Swap, CleanUpRemovesAnInterruptedDownloadAtOnce) {
  remove_update_leftovers(exe, files.ops);
  EXPECT_FALSE(fs::exists(update));
  EXPECT_TRUE(files.sleeps.empty());
}

TEST_F(Swap, CleanUpRetriesWhileThePreviousProcessHoldsTheOldFile) {
  dir.write("tavro-launcher.exe.old", "previous build, still running");
  // Attempts 1 to 3 leave the old file in place and are followed by a pause; attempt 4 removes it,
  // which makes three pauses.
  files.failing_removals["tavro-launcher.exe.old"] = 3;
  remove_update_leftovers(exe, files.ops);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(update));
  EXPECT_EQ(files.sleeps, std::vector<std::chrono::milliseconds>(3, kCleanupPause));
}

TEST_F(Swap, CleanUpGivesUpAfterTwentyAttempts) {
  dir.write("tavro-launcher.exe.old", "previous build, never let go");
  // Far more failures than attempts, so the old file outlasts the loop.
  files.failing_removals["tavro-launcher.exe.old"] = 1000;
  remove_update_leftovers(exe, files.ops);
  EXPECT_TRUE(fs::exists(old)) << "left for the next start";
  // The last attempt is followed by a pause as well, hence 20 and not 19.
  EXPECT_EQ(files.sleeps.size(), 20u);
  EXPECT_EQ(std::count(files.log.begin(), files.log.end(), "remove tavro-launcher.exe.old"), 20);
}

// Sets (or, with null, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copies the value, as the pointer from getenv may not survive the setenv below. An unset
    // variable leaves `saved_` empty, which keeps it distinct from one set to "".
    if (const char* before = std::getenv(name)) saved_ = before;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(OwnExePath, TheAppImageOnlyWhenTheLauncherRunsFromItsMount) {
  // The test program itself plays the launcher, since own_exe_path reads /proc/self/exe.
  const fs::path running = fs::read_symlink("/proc/self/exe");
  {
    ScopedEnv appimage("APPIMAGE", nullptr), appdir("APPDIR", nullptr);
    EXPECT_EQ(own_exe_path().value_or({}), running);
  }
  {
    // The program's own folder serves as the mount, so the running file lies inside it.
    ScopedEnv appimage("APPIMAGE", "/home/p/Apps/Tavro.AppImage"), appdir("APPDIR", running.parent_path().c_str());
    EXPECT_EQ(own_exe_path().value_or({}), fs::path("/home/p/Apps/Tavro.AppImage"));
  }
  {
    // Started from another AppImage's program, which passed its own on.
    ScopedEnv appimage("APPIMAGE", "/home/p/Apps/Other.AppImage"), appdir("APPDIR", "/tmp/.mount_Other1");
    EXPECT_EQ(own_exe_path().value_or({}), running);
  }

  // As an AppImage's runtime starts the launcher: from its mount.
  const char* mounted = "/tmp/.mount_Tav1/usr/bin/tavro-launcher";
  const char* image = "/home/p/Tavro.AppImage";
  struct Case {
    const char* running;
    const char* appimage;
    const char* appdir;
    const char* own;
  };
  // The mounts needn't exist: weakly_canonical also normalizes the part of a path that isn't
  // there, which is how "/tmp/./.mount_Tav1" still matches.
  const Case cases[] = {
      {mounted, image, "/tmp/.mount_Tav1", image},
      {mounted, image, "/tmp/.mount_Tav1/", image},
      {mounted, image, "/tmp/./.mount_Tav1", image},
      // Another AppImage's variables, inherited by a launcher running elsewhere.
      {"/opt/tavro/tavro-launcher", "/home/p/Other.AppImage", "/tmp/.mount_Oth1", "/opt/tavro/tavro-launcher"},
      {"/tmp/.mount_Tav12/usr/bin/tavro-launcher", "/home/p/Other.AppImage", "/tmp/.mount_Tav1",
       "/tmp/.mount_Tav12/usr/bin/tavro-launcher"},
      // Half a pair, or relative paths: not an AppImage's runtime.
      {mounted, image, nullptr, mounted},
      {mounted, nullptr, "/tmp/.mount_Tav1", mounted},
      {mounted, "Tavro.AppImage", "/tmp/.mount_Tav1", mounted},
      {mounted, image, ".mount_Tav1", mounted},
  };
  for (const auto& c : cases)
    EXPECT_EQ(own_file(c.running, c.appimage, c.appdir), fs::path(c.own))
        << c.running << " " << (c.appimage ? c.appimage : "-") << " " << (c.appdir ? c.appdir : "-");
}

// An uninstall entry in memory: what the opener hands out reads and
// writes the one record of the test.
struct EntryRecord {
  // When false, the opener fails, as for an entry that was never made.
  bool exists = true;
  // Empty stands for a missing `UninstallString`, which reads as an error.
  std::optional<std::string> uninstall;
  std::optional<std::string> display;
  bool write_fails = false;
};

// Holds a reference to the test's record, because update_uninstall_entry destroys the entry before
// it returns and the test looks at the result afterwards.
struct MemoryEntry : UninstallEntry {
  explicit MemoryEntry(EntryRecord& r) : record(r) {}
  Result<std::string> uninstall_string() override {
    if (!record.uninstall) return Error("The system cannot find the file specified (os error 2)");
    return *record.uninstall;
  }
  Status set_display_version(const std::string& v) override {
    if (record.write_fails) return Error("Access is denied (os error 5)");
    record.display = v;
    return {};
  }
  EntryRecord& record;
};

// The returned opener refers to `record` and must not outlive it.
OpenUninstallEntry opener(EntryRecord& record) {
  return [&record]() -> Result<std::unique_ptr<UninstallEntry>> {
    if (!record.exists) return Error("The system cannot find the file specified (os error 2)");
    return std::unique_ptr<UninstallEntry>(std::make_unique<MemoryEntry>(record));
  };
}

TEST(UninstallEntry, ShowsTheVersionOnlyWhenTheEntryNamesTheLaunchersFolder) {
  const SemVer version = *parse_semver("1.2.0-rc.1+7");
  // The folder of the executable (backslashes are part of a name on Linux).
  const fs::path exe = R"(C:\Users\p\AppData\Local\Tavro)" "/tavro-launcher.exe";
  struct Case {
    std::string name;
    std::optional<std::string> uninstall;
    bool written;
  };
  const std::vector<Case> cases = {
      {"the folder in other capitals", R"("C:\USERS\P\APPDATA\LOCAL\TAVRO\uninstall.exe" /S)", true},
      {"a folder that begins with its name", R"(C:\Users\p\AppData\Local\Tavro Old\u.exe)", true},
      {"an unrelated folder", R"(C:\Program Files\Other\u.exe)", false},
      {"no UninstallString", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Starts from "1.0.0", so a version that wasn't written shows as unchanged.
    EntryRecord record{true, c.uninstall, "1.0.0"};
    auto st = update_uninstall_entry(exe, version, opener(record));
    EXPECT_EQ(record.display, c.written ? "1.2.0-rc.1+7" : "1.0.0") << c.name;
    // An entry for another folder is a success that writes nothing; only the missing
    // `UninstallString` is an error.
    EXPECT_EQ(st.ok(), c.uninstall.has_value()) << c.name;
  }

  EntryRecord missing{false, R"(C:\Users\p\AppData\Local\Tavro\u.exe)", std::nullopt};
  EXPECT_FALSE(update_uninstall_entry(exe, version, opener(missing)).ok());
  EXPECT_FALSE(missing.display) << "nothing is created";

  // The folder matches, so the write is tried, and its refusal comes back as it is, without added
  // context.
  EntryRecord refused{true, R"(C:\Users\p\AppData\Local\Tavro\u.exe)", std::nullopt, true};
  auto st = update_uninstall_entry(exe, version, opener(refused));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "Access is denied (os error 5)");

  // "anything" contains the empty string, so without the check for a parent folder this entry
  // would get the version.
  EntryRecord bare{true, "anything", std::nullopt};
  EXPECT_TRUE(update_uninstall_entry("tavro-launcher.exe", version, opener(bare)).ok());
  EXPECT_FALSE(bare.display) << "an executable without a folder writes nothing";
}

TEST(UninstallEntry, ThisSystemHasNone) {
  // Opening the entry fails first, so the path and the version play no part in the result.
  auto st = update_uninstall_entry("/opt/tavro/tavro-launcher", *parse_semver("1.1.0"), open_system_uninstall_entry);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("not supported"), std::string::npos);
}

}  // namespace
}  // namespace tavro::update
