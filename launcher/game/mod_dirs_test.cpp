#include "launcher/game/mod_dirs.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tavro::game {
namespace {

using tavro::test::TempDir;

struct Folders {
  TempDir t;
  fs::path mods = t / "mods";
  fs::path linked1 = t / "linked1";
  fs::path linked2 = t / "linked2";
  fs::path workshop = t / "workshop";
  std::vector<fs::path> search{linked1, linked2, workshop};
  Folders() {
    for (const auto& p : {mods / "@both", linked1 / "@both", linked1 / "@two", linked2 / "@two",
                          workshop / "@two", workshop / "450814997", linked2 / "@named", linked2 / "77"})
      fs::create_directories(p);
    t.write("mods/@file", "a plain file");
    fs::create_directories(linked2 / "@file");
  }
};

TEST(ResolveModDir, OrderOfTheFolders) {
  Folders f;
  EXPECT_EQ(resolve_mod_dir(f.mods, f.search, 1, "@both"), f.mods / "@both");
  EXPECT_EQ(resolve_mod_dir(f.mods, f.search, 1, "@two"), f.linked1 / "@two") << "the first linked folder wins";
  EXPECT_EQ(resolve_mod_dir(f.mods, f.search, 450814997, "@cba"), f.workshop / "450814997") << "by id";
  EXPECT_EQ(resolve_mod_dir(f.mods, f.search, 77, "@named"), f.linked2 / "@named") << "the name before the id";
  EXPECT_EQ(resolve_mod_dir(f.mods, f.search, 1, "@file"), f.linked2 / "@file") << "a plain file does not count";
  EXPECT_EQ(resolve_mod_dir(f.mods, f.search, 0, "77"), f.linked2 / "77");
  EXPECT_EQ(resolve_mod_dir(f.mods, f.search, -77, "@x"), std::nullopt) << "ids of 0 and below are not looked up";
  EXPECT_EQ(resolve_mod_dir(std::nullopt, f.search, 1, "@both"), f.linked1 / "@both");
}

TEST(ResolveModDir, UnsafeFolderNamesAreFoundNowhere) {
  Folders f;
  EXPECT_EQ(resolve_mod_dir(f.mods, f.search, 77, "@named;-mod=@x"), std::nullopt);
  EXPECT_EQ(resolve_mod_dir(f.mods, f.search, 77, "../linked2/@named"), std::nullopt);
  EXPECT_EQ(resolve_mod_dir(std::nullopt, f.search, 77, "a\\b"), std::nullopt);
}

service::Server server_with(std::vector<std::tuple<std::int64_t, std::string, std::string>> mods) {
  service::Server s;
  for (auto& [id, name, folder] : mods) s.mods.push_back(service::ServerMod{id, name, folder, 0, false, {}, {}});
  return s;
}

TEST(ServerModFolders, OneEntryPerModAndTheMissingNames) {
  Folders f;
  auto s = server_with({{1, "Both", "@both"}, {2, "Gone", "@gone"}, {3, "Two", "@two"}, {4, "Gone", "@g;x"}});
  ServerModFolders r = server_mod_folders(f.mods.string(), f.search, s);
  EXPECT_EQ(r.folders, (std::vector<fs::path>{f.mods / "@both", f.mods / "@gone", f.linked1 / "@two", fs::path()}));
  EXPECT_EQ(r.missing, (std::vector<std::string>{"Gone", "Gone"}));

  r = server_mod_folders(std::nullopt, {}, server_with({{2, "Gone", "@gone/sub"}}));
  EXPECT_EQ(r.folders, (std::vector<fs::path>{fs::path("@gone/sub")}));
  r = server_mod_folders(std::string(), {}, server_with({{2, "Gone", "@gone"}}));
  EXPECT_EQ(r.folders, (std::vector<fs::path>{fs::path("@gone")}));
  r = server_mod_folders(f.mods.string(), f.search, service::Server{});
  EXPECT_TRUE(r.folders.empty());
  EXPECT_TRUE(r.missing.empty());
}

}  // namespace
}  // namespace tavro::game
