/*
 * Exercises the joining of folder names sent by the service, the order of candidates across search
 * folders, and the choice of one folder for each server mod. The lookups ask the file system what
 * exists, so the tests create real folders, files and links in a temporary directory and compare
 * whole paths.
 */
#include "launcher/game/mod_dirs.h"

#include <gtest/gtest.h>

#include "launcher/game/mod_paths.h"
#include "tests/support/temp_dir.h"

namespace tavro::game {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

TEST(ModDirs, SafeJoin) {
  EXPECT_EQ(safe_join("/mods", "@ace").value(), fs::path("/mods/@ace"));
  EXPECT_EQ(safe_join("/mods", "a/B c/..d").value(), fs::path("/mods/a/B c/..d"));
  // The last case passes its length, 3, because a view made from the literal alone would end at
  // the NUL and test the valid name "a" instead.
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "/abs", "a//b", "a/", "..", "a/../b", ".",
                                                                      "C:x", "a\\b", std::string_view("a\0b", 3)}) {
    auto r = safe_join("/mods", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().to_string(), "the server sent an unsafe path: " + std::string(bad));
  }
  EXPECT_EQ(safe_join_mod_folder("/mods", "@ace/sub").value(), fs::path("/mods/@ace/sub"));
  EXPECT_EQ(safe_join_mod_folder("/mods", "@ace;@evil").error().to_string(),
            "the server sent an unsafe path: @ace;@evil");
  EXPECT_FALSE(safe_join_mod_folder("/mods", "../x").ok());
}

// Creates folders with their parents under one temporary directory and returns the full path,
// which the expectations then compare with what the lookup builds.
struct Folders {
  tavro::test::TempDir dir;
  fs::path make(std::string_view rel) const {
    fs::create_directories(dir / rel);
    return dir / rel;
  }
};

TEST(ModDirs, CandidatesInLinkedFolders) {
  Folders f;
  fs::path linked = f.make("linked"), workshop = f.make("workshop");
  fs::path by_name = f.make("linked/@cba"), by_id = f.make("workshop/450814997");
  fs::path also_name = f.make("workshop/@cba");
  // This file has the id as its name, so the lookup by id in linked must reject it and take the id
  // match from workshop.
  f.dir.write("linked/450814997", "a file, not a folder");
  // Search folders come first in the order, then name before id: linked yields @cba, then workshop
  // yields @cba and 450814997.
  EXPECT_EQ(find_in_linked_dirs({linked, workshop}, 450814997, "@cba"), (Paths{by_name, also_name, by_id}));
  EXPECT_EQ(find_in_linked_dirs({linked, workshop}, 0, "@cba"), (Paths{by_name, also_name})) << "no id lookup at 0";
  // A folder named like its id is listed once; the same folder reached
  // through another search folder stays.
  fs::path numbered = f.make("workshop/42");
  fs::create_directory_symlink(workshop, f.dir / "link");
  EXPECT_EQ(find_in_linked_dirs({workshop}, 42, "42"), Paths{numbered});
  // Both entries are one folder on disk, but duplicates are recognised by comparing paths, not by
  // following links, so the two spellings count as different.
  EXPECT_EQ(find_in_linked_dirs({workshop, f.dir / "link"}, 42, "42"), (Paths{numbered, f.dir / "link/42"}));
  EXPECT_EQ(find_in_linked_dirs({workshop}, 450814997, "../workshop/@cba"), (Paths{by_id}))
      << "an unsafe name adds no candidate by name";
}

TEST(ModDirs, ResolveOrder) {
  Folders f;
  fs::path mods = f.make("mods"), a = f.make("a"), b = f.make("b");
  f.make("a/@x");
  f.make("b/@x");
  EXPECT_EQ(resolve_mod_dir(mods, {a, b}, 1, "@x"), a / "@x") << "the first linked folder wins";
  f.dir.write("mods/@x", "a file doesn't count");
  EXPECT_EQ(resolve_mod_dir(mods, {b, a}, 1, "@x"), b / "@x");
  // The file has to go first, since a directory can't be created where a file of that name exists.
  fs::remove(mods / "@x");
  f.make("mods/@x");
  EXPECT_EQ(resolve_mod_dir(mods, {a, b}, 1, "@x"), mods / "@x") << "the mods folder always wins";
  EXPECT_EQ(resolve_mod_dir(std::nullopt, {}, 1, "@x"), std::nullopt);
  f.make("mods/@x;@y");
  // A folder matching id 9 exists, so the empty results below show that a refused name stops the
  // lookup before ids are tried.
  f.make("a/9");
  EXPECT_EQ(resolve_mod_dir(mods, {a}, 9, "@x;@y"), std::nullopt) << "a name that would split -mod= is found nowhere";
  EXPECT_EQ(resolve_mod_dir(mods, {a}, 9, "../a/@x"), std::nullopt);
}

TEST(ModDirs, ServerModFolders) {
  Folders f;
  fs::path mods = f.make("mods"), workshop = f.make("workshop"), linked = f.make("linked");
  // Mod 333 exists only under its id, so it is found although no @three folder exists; @two is
  // created nowhere and must come back as its would-be place in mods.
  fs::path one = f.make("mods/@one"), three = f.make("workshop/333"), four = f.make("linked/@four");
  service::Server s;
  s.mods = {{1, "One", "@one", 0, true, {}, {}},       {2, "Two", "@two", 0, false, {}, {}},
            {333, "Three", "@three", 0, true, {}, {}}, {4, "Four", "@four", 0, true, {}, {}},
            {5, "Evil", "@a;@b", 0, true, {}, {}},     {6, "Up", "../up", 0, true, {}, {}}};
  auto r = server_mod_folders(mods.string(), {linked, workshop}, s);
  EXPECT_EQ(r.folders, (Paths{one, mods / "@two", three, four, {}, {}})) << "unsafe names have empty places";
  EXPECT_EQ(r.missing, (std::vector<std::string>{"Two", "Evil", "Up"}));

  r = server_mod_folders(std::nullopt, {}, s);
  EXPECT_EQ(r.folders, (Paths{"@one", "@two", "@three", "@four", {}, {}})) << "without a mods folder: the bare names";
  EXPECT_EQ(r.missing.size(), 6u);
  // Here r still holds the result of the call without a mods folder, so this compares the empty
  // string with nullopt.
  EXPECT_EQ(server_mod_folders(std::string(), {}, s).folders, r.folders) << "an empty mods folder is none";
  EXPECT_TRUE(server_mod_folders(mods.string(), {}, service::Server{}).folders.empty());
}

}  // namespace
}  // namespace tavro::game
