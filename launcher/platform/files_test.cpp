/*
 * Checks, on real files in temporary folders, what opening a partial file does with whatever
 * stands at its place, and how paths become comparison keys or expanded home folders. The file
 * tests plant something at the place, call open_temp_for_writing and then look at what is left.
 * The path tests compare the returned text, making folders and links first where a key depends on
 * them.
 */
#include "launcher/platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;
using tavro::test::TempDir;

TEST(TempFiles, WhatIsNotAPlainFileIsRemovedNotWrittenThrough) {
  TempDir t;
  fs::path outside = t.write("outside", "kept");
  struct Case {
    const char* name;
    void (*plant)(const fs::path& place, const fs::path& outside);
  };
  const Case cases[] = {
      {"a link to a file", [](const fs::path& p, const fs::path& o) { fs::create_symlink(o, p); }},
      {"a link to nothing", [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "none", p); }},
      {"a FIFO nobody reads", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"an old partial file", [](const fs::path& p, const fs::path&) { std::ofstream(p) << "old"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path place = t / "x.part";
    // The cases share one place, and creating a link or FIFO fails where the last case's file
    // still stands.
    fs::remove(place);
    c.plant(place, outside);
    // O_APPEND and not O_TRUNC, so that a plain file shows it was kept: "old" and "new" give
    // "oldnew", while a replaced obstacle leaves just "new".
    auto fd = open_temp_for_writing(place, O_APPEND);
    ASSERT_TRUE(fd.ok()) << fd.error().to_string();
    ASSERT_EQ(::write(*fd, "new", 3), 3) << "the descriptor blocks no more";
    ::close(*fd);
    // The status of the entry itself is read; following links would let a surviving link to a
    // plain file pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(place)));
    EXPECT_EQ(tavro::test::read_file(place), std::string(c.name) == "an old partial file" ? "oldnew" : "new");
    EXPECT_EQ(tavro::test::read_file(outside), "kept");
  }
}

TEST(TempFiles, AFolderAtThePlaceStays) {
  TempDir t;
  fs::create_directories(t / "x.part" / "inner");
  auto fd = open_temp_for_writing(t / "x.part", 0);
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(fs::is_directory(t / "x.part" / "inner"));
}

// On Linux letter case makes another folder, and a link names the folder it
// leads to.
TEST(Paths, SamePathKey) {
  TempDir dir;
  fs::create_directories(dir / "Lk");
  fs::create_directories(dir / "lk");
  fs::create_directory_symlink(dir / "Lk", dir / "link");
  EXPECT_NE(same_path(dir / "Lk"), same_path(dir / "lk"));
  EXPECT_EQ(same_path(dir / "link"), same_path(dir / "Lk"));
  // The trailing slashes must not hide the link from being resolved.
  EXPECT_EQ(same_path((dir / "link").string() + "//"), same_path(dir / "Lk"));
  EXPECT_EQ(same_path(dir / "link" / "not yet"), same_path(dir / "Lk" / "not yet")) << "what exists is resolved";
  EXPECT_EQ(same_path("/not/yet/there/"), "/not/yet/there");
  EXPECT_EQ(same_path("/a/./b"), same_path("/a/b"));
  EXPECT_EQ(same_path("/"), "/");
  EXPECT_EQ(same_path(fs::path(std::string("/x\xFF"))), "/x\xFF") << "bytes are compared as they are";
}

TEST(Paths, AHomeFolderTypedAsTilde) {
  const std::string home = std::getenv("HOME");
  EXPECT_EQ(expand_home("~"), home);
  EXPECT_EQ(expand_home("~/ArmaMods"), home + "/ArmaMods");
  EXPECT_EQ(expand_home("~user/x"), "~user/x") << "another user's home is not looked up";
  EXPECT_EQ(expand_home("/a/~/b"), "/a/~/b");
  EXPECT_EQ(expand_home(" ~/x"), " ~/x") << "callers trim first";
}

}  // namespace
}  // namespace tavro::platform
