// A draft scenario from the community's mission tools: a ZIP archive that is
// read whole and checked, then written below the player's missions folder.
// Every file it yields is named by plain names within the size limit, no file
// stands where another needs a folder, and written the way the installer
// writes them (each name joined below the scenario folder, a later entry
// replacing an earlier one of the same path) nothing lands outside that
// folder. The input is also read as an entry name and as the
// job's base64 text, which only ever decodes from its canonical form.
#include <unistd.h>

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
constexpr std::string_view kFolder = "draft.Altis";

bool plain(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// A folder of this process's own, removed when it ends.
struct WorkFolder {
  fs::path root = fs::temp_directory_path() / ("tavro-fuzz-draft-" + std::to_string(::getpid()));
  WorkFolder() {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Writes the files below the scenario folder as the installer does (up to
// the first the system refuses, a name too long say), then looks at every
// file below the work folder: each must be one of those written, inside the
// scenario folder.
void check_written(const std::vector<DraftFile>& files) {
  static const WorkFolder work;
  const fs::path target = work.root / "missions" / std::string(kFolder);
  std::map<fs::path, std::string> written;  // a path written again holds the later content
  for (const DraftFile& file : files) {
    fs::path path = target;
    for (const auto& name : file.path) path /= name;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) break;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.write(file.data.data(), static_cast<std::streamsize>(file.data.size()))) break;
    written[path] = file.data;
  }
  std::size_t found = 0;
  for (auto it = fs::recursive_directory_iterator(work.root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    fuzz::require(!it->is_symlink(), "a draft writes no link");
    if (it->is_directory()) continue;
    auto it_written = written.find(p);
    fuzz::require(it_written != written.end(), "every file on disk is one the draft wrote");
    std::ifstream in(p, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    fuzz::require(content == it_written->second, "a file holds what was written last to it");
    auto relative = p.lexically_relative(target);
    fuzz::require(!relative.empty() && *relative.begin() != "..", "every file lies below the scenario folder");
    ++found;
  }
  fuzz::require(found == written.size(), "every file written is where it was written");
  fs::remove_all(work.root / "missions");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);

  if (auto names = safe_entry_path(bytes))
    for (const auto& name : *names) fuzz::require(plain(name), "an entry path is plain names");
  if (auto decoded = decode_base64(bytes))
    fuzz::require(text::base64_encode(*decoded) == bytes, "only canonical base64 decodes");

  auto files = read_draft(std::string(bytes), kFolder, kLimit);
  if (!files) {
    fuzz::require(!files.error().to_string().empty(), "a refused draft says why");
    return 0;
  }
  std::uint64_t total = 0;
  std::set<std::vector<std::string>> paths;
  for (const DraftFile& file : *files) {
    fuzz::require(!file.path.empty(), "a file has a name");
    for (const auto& name : file.path) fuzz::require(plain(name), "a file is named by plain names");
    paths.insert(file.path);
    total += file.data.size();
  }
  fuzz::require(total <= kLimit, "a draft holds no more than its limit");
  for (const auto& path : paths)
    for (std::size_t n = 1; n < path.size(); ++n)
      fuzz::require(!paths.count({path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n)}),
                    "no file stands where another needs a folder");
  check_written(*files);
  return 0;
}
