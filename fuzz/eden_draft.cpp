// A draft scenario from the community's mission tools: a ZIP archive whose
// directory is read and checked, then written below the player's missions
// folder in place of the scenario of that name. Every file it yields is named
// by plain names within the size limit, and no file stands where another
// needs a folder. Put in place over an old scenario, the draft either
// succeeds (the scenario folder holds exactly the draft's files, the old
// scenario is whole in its backup, nothing else is left) or fails leaving the
// old scenario exactly where it was and nothing of the draft behind: a
// failure while writing that touched the old scenario is a finding. Files
// are capped in size while the draft is written (as a full disk would stop
// them), and long names meet the system's limits, so writes do fail. The
// input is also read as an entry name and as the job's base64 text, which
// only ever decodes from its canonical form.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/text/encoding.h"
#include "fuzz/fuzz.h"
#include "launcher/eden/drafts.h"

using namespace tavro;
using namespace tavro::eden;
namespace fs = std::filesystem;

namespace {

// Small, so that archives of a few KiB reach the limit.
constexpr std::uint64_t kLimit = 64 * 1024;
// Below the limit, so that a large enough entry fails while it is written;
// above any input libFuzzer keeps, which it writes while no cap holds.
constexpr rlim_t kFileCap = 16 * 1024;
constexpr std::string_view kFolder = "draft.Altis";

using Tree = std::map<std::string, std::string>;

bool plain(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// A folder of this process's own, removed when it ends.
struct WorkFolder {
  fs::path root = fs::temp_directory_path() / ("tavro-fuzz-draft-" + std::to_string(::getpid()));
  WorkFolder() {
    fs::remove_all(root);
    fs::create_directories(root);
    std::signal(SIGXFSZ, SIG_IGN);  // a capped write fails instead of ending the process
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Every file and folder below `dir` by its relative path: a file with its
// content, a folder as "/", a link (which nothing here may make) as "->".
Tree tree(const fs::path& dir) {
  Tree out;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (it->is_symlink()) {
      out[rel] = "->";
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
  }
  return out;
}

// Whether a relative path is `folder` or lies below it.
bool within(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

// Only the files of a tree.
Tree files_of(const Tree& t) {
  Tree out;
  for (const auto& [path, content] : t)
    if (content != "/") out.emplace(path, content);
  return out;
}

// The draft put in place over an old scenario, with every file capped.
void check_placed(const Draft& draft) {
  static const WorkFolder work;
  const fs::path missions = work.root / "missions";
  const fs::path backups = work.root / "backups";
  const fs::path target = missions / std::string(kFolder);
  // The install notes the draft folder it makes beside the backups, for the
  // next install's tidying; each input starts without notes.
  const std::string note = "eden-drafts.txt";
  fs::remove_all(missions);
  fs::remove_all(backups);
  fs::remove(work.root / note);
  fs::create_directories(target / "scripts");
  std::ofstream(target / "mission.sqm") << "the old scenario";
  std::ofstream(target / "scripts" / "init.sqf") << "its script";
  const Tree old = tree(target);
  const std::string scenario = "missions/" + std::string(kFolder);

  rlimit uncapped{};
  ::getrlimit(RLIMIT_FSIZE, &uncapped);
  rlimit capped = uncapped;
  capped.rlim_cur = kFileCap;
  ::setrlimit(RLIMIT_FSIZE, &capped);
  auto placed = place_draft(draft, target, backups, 1);
  ::setrlimit(RLIMIT_FSIZE, &uncapped);

  const Tree all = tree(work.root);
  if (!placed) {
    fuzz::require(!placed.error().to_string().empty(), "a failed draft says why");
    fuzz::require(tree(target) == old, "a draft that fails leaves the old scenario where it was");
    Tree rest;
    for (const auto& [path, content] : all)
      if (!within(path, scenario) && content != "/" && path != note) rest.emplace(path, content);
    fuzz::require(rest.empty(), "a draft that fails leaves no file behind");
    for (const auto& entry : fs::directory_iterator(missions))
      fuzz::require(entry.path() == target, "a draft that fails leaves nothing beside the scenario");
    return;
  }

  // What the scenario folder must hold: each file's content as read again,
  // a later file of the same path replacing an earlier one.
  Tree expected;
  for (const DraftFile& file : draft.files) {
    std::string rel;
    for (const auto& name : file.path) rel += (rel.empty() ? "" : "/") + name;
    auto data = draft.zip.read(file.entry);
    fuzz::require(data.ok(), "a draft put in place reads again");
    expected[rel] = *data;
  }
  fuzz::require(placed->files == static_cast<std::int32_t>(draft.files.size()), "every file is counted");
  fuzz::require(files_of(tree(target)) == expected, "the scenario holds exactly the draft's files");
  fuzz::require(placed->previous_kept_at == backups / (std::string(kFolder) + "-1"), "the old scenario has its backup");
  fuzz::require(tree(*placed->previous_kept_at) == old, "the backup holds the old scenario whole");
  for (const auto& [path, content] : all) {
    fuzz::require(content != "->", "a draft writes no link");
    fuzz::require(within(path, scenario) || within(path, "backups") || path == "missions" || path == note,
                  "nothing lies outside the scenario and its backup");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);

  if (auto names = safe_entry_path(bytes))
    for (const auto& name : *names) fuzz::require(plain(name), "an entry path is plain names");
  if (auto decoded = decode_base64(bytes))
    fuzz::require(text::base64_encode(*decoded) == bytes, "only canonical base64 decodes");

  auto draft = read_draft(std::string(bytes), kFolder, kLimit);
  if (!draft) {
    fuzz::require(!draft.error().to_string().empty(), "a refused draft says why");
    return 0;
  }
  std::uint64_t total = 0;
  std::set<std::vector<std::string>> paths;
  for (const DraftFile& file : draft->files) {
    fuzz::require(!file.path.empty(), "a file has a name");
    for (const auto& name : file.path) fuzz::require(plain(name), "a file is named by plain names");
    paths.insert(file.path);
    total += file.size;
  }
  fuzz::require(total <= kLimit, "a draft holds no more than its limit");
  for (const auto& path : paths)
    for (std::size_t n = 1; n < path.size(); ++n)
      fuzz::require(!paths.count({path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n)}),
                    "no file stands where another needs a folder");
  check_placed(*draft);
  return 0;
}
