/*
 * Checks how a picked Proton path and saved launch options are cleaned. The folder test works on
 * real files in a temporary folder, because the answer depends on what is on disk; the options
 * test sends one filled struct through and compares it field by field.
 */
#include "launcher/game/paths.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tavro::game {
namespace {

namespace fs = std::filesystem;

TEST(Paths, ProtonFolderCheck) {
  tavro::test::TempDir dir;
  fs::path build = dir / "Proton 9.0";
  dir.write("Proton 9.0/proton", "#!/bin/sh\n");
  // The script's name is matched with its case, so this file makes neither its folder nor itself
  // acceptable.
  dir.write("Other/Proton", "#!/bin/sh\n");
  // A folder called proton is no script, so this path mustn't be taken for its parent.
  fs::create_directories(dir / "named/proton");

  EXPECT_EQ(check_proton_dir(build.string()).value(), build);
  EXPECT_EQ(check_proton_dir((build / "proton").string()).value(), build) << "the script picked instead of its folder";

  auto failure = [](const std::string& p) {
    auto r = check_proton_dir(p);
    return r ? std::string("accepted") : r.error().to_string();
  };
  for (const std::string& p : {(dir / "named/proton").string(), (dir / "missing").string(), (dir / "Other").string(),
                               (dir / "Other/Proton").string()})
    EXPECT_EQ(failure(p), p + " isn't a Proton folder (it has no `proton` script)");
}

TEST(Paths, NormalizeLaunchOptions) {
  core::LaunchOptions o;
  o.unit = " 1234 ";
  o.malloc = "  ";
  // Unlike the unit, a path keeps its outer spaces; only an all-blank one is dropped.
  o.par_file = " C:\\p.txt";
  o.profiles_dir = "   ";
  o.cpu_count = 0;
  o.max_mem = 0;
  o.max_vram = 4096;
  // Expected to come back as 7, the top of the mask.
  o.ex_threads = 200;
  o.extra = "\u00A0-a -b\t";
  o.window = true;
  auto n = normalize_launch_options(o);
  EXPECT_EQ(n.unit, "1234");
  EXPECT_EQ(n.malloc, std::nullopt);
  EXPECT_EQ(n.par_file, " C:\\p.txt");
  EXPECT_EQ(n.profiles_dir, std::nullopt);
  EXPECT_EQ(n.cpu_count, std::nullopt);
  EXPECT_EQ(n.max_mem, std::nullopt);
  EXPECT_EQ(n.max_vram, 4096u);
  EXPECT_EQ(n.ex_threads, 7);
  EXPECT_EQ(n.extra, "-a -b");
  EXPECT_TRUE(n.window);
  o.ex_threads = 0;
  EXPECT_EQ(normalize_launch_options(o).ex_threads, 0) << "0 is a mask, not a missing value";
}

}  // namespace
}  // namespace tavro::game
