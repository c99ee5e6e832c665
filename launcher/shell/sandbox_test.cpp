/*
 * Tests the search and the trial run with small shell scripts in place of bubblewrap. The scripts
 * ignore their arguments, so the results depend only on how each one ends.
 */
#include "launcher/shell/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace tavro::shell {
namespace {

namespace fs = std::filesystem;

// A stand-in for bubblewrap that ends as the real one would.
fs::path fake_bwrap(const tavro::test::TempDir& dir, const std::string& body) {
  fs::path p = dir / "bin" / "bwrap";
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the script is written out and closed before anything runs it.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(WebSandbox, ABubblewrapThatCannotStartIsReported) {
  tavro::test::TempDir dir;
  EXPECT_TRUE(check_web_sandbox(fake_bwrap(dir, "exit 0")).ok());
  auto refused = check_web_sandbox(fake_bwrap(dir, "echo 'bwrap: Failed to make / slave: Invalid argument' >&2; exit 1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "bubblewrap ended with exit status 1");
  // The shell sends SIGTRAP, signal 5, to itself, so there is no exit status to report.
  auto killed = check_web_sandbox(fake_bwrap(dir, "kill -TRAP $$"));
  ASSERT_FALSE(killed.ok());
  EXPECT_NE(killed.error().to_string().find("signal 5"), std::string::npos) << killed.error().to_string();
  auto missing = check_web_sandbox(std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "bubblewrap (bwrap) isn't installed");
}

TEST(WebSandbox, BubblewrapIsFoundOnThePath) {
  tavro::test::TempDir dir;
  fs::path bwrap = fake_bwrap(dir, "exit 0");
  std::string old = std::getenv("PATH");
  // The folder sits between one without bwrap and one that may hold the real program: the search
  // must go on past the first and stop at the match.
  setenv("PATH", ("/nowhere:" + bwrap.parent_path().string() + ":/usr/bin").c_str(), 1);
  EXPECT_EQ(find_bwrap(), bwrap);
  setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace tavro::shell
