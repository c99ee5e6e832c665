/*
 * Builds the argument list the game is started with and prepares it for its uses. The launcher's
 * options come first, then the connection, the player's name, the password and the mods, and last
 * the player's extra arguments without those the launcher sets itself. The finished list can be
 * wrapped for the BattlEye program or joined into a log line that hides the password. A separate
 * helper rewrites Unix paths for Wine.
 */
#include "launcher/game/command_line.h"

#include <array>

#include "common/text/text.h"
#include "launcher/game/mod_paths.h"
#include "launcher/platform/files.h"

namespace tavro::game {

namespace fs = std::filesystem;

namespace {

// What the launcher sets itself; the player's extra arguments may not.
constexpr std::array<std::string_view, 5> kReservedPrefixes = {"-connect=", "-port=", "-password=", "-mod=", "-name="};

// Both the argument and its masking in the log use this constant, so the two can't drift apart.
constexpr std::string_view kPasswordFlag = "-password=";

// Ignores ASCII case, so -Port=2302 is caught as well as -port=2302.
bool reserved(std::string_view piece) {
  for (auto prefix : kReservedPrefixes)
    if (text::starts_with_ascii_ci(piece, prefix)) return true;
  return false;
}

}  // namespace

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

std::vector<std::string> launch_option_args(const core::LaunchOptions& o) {
  std::vector<std::string> out;
  if (o.skip_logos) {
    out.emplace_back("-noSplash");
    out.emplace_back("-skipIntro");
  }
  const std::pair<bool, const char*> switches[] = {
      {o.window, "-window"},
      {o.empty_world, "-world=empty"},
      {o.show_script_errors, "-showScriptErrors"},
      {o.no_pause, "-noPause"},
      {o.check_signatures, "-checkSignatures"},
      {o.enable_ht, "-enableHT"},
      {o.huge_pages, "-hugePages"},
      {o.file_patching, "-filePatching"},
      {o.no_logs, "-noLogs"},
  };
  for (const auto& [on, flag] : switches)
    if (on) out.emplace_back(flag);
  // An option without a value adds nothing. Strings are appended as they are, other values through
  // to_string, so a CPU count of 4 gives -cpuCount=4.
  auto valued = [&](const char* flag, const auto& value) {
    if (!value) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>)
      out.push_back(flag + *value);
    else
      out.push_back(flag + std::to_string(*value));
  };
  valued("-unit=", o.unit);
  valued("-par=", o.par_file);
  valued("-cpuCount=", o.cpu_count);
  valued("-exThreads=", o.ex_threads);
  valued("-malloc=", o.malloc);
  valued("-maxMem=", o.max_mem);
  valued("-maxVRAM=", o.max_vram);
  valued("-profiles=", o.profiles_dir);
  return out;
}

// Quotes group and are dropped: -a="b c" -d gives the two pieces -a=b c and -d. An unclosed quote
// runs to the end of the text, an empty pair adds no piece, and there is no escape for a quote.
std::vector<std::string> split_extra_args(std::string_view raw) {
  std::string s = text::utf8_lossy(raw);
  std::vector<std::string> out;
  std::string piece;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    // Moves i past a whole character, so the bytes from start to i are copied together and never
    // split.
    char32_t cp = text::next_code_point(s, i);
    if (cp == U'"') {
      quoted = !quoted;
    } else if (!quoted && text::is_white_space(cp)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A string that was moved from has no promised content; this makes it empty for the next
      // piece.
      piece.clear();
    } else {
      piece.append(s, start, i - start);
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::vector<std::string> build_arma_args(const service::Server& server, const std::vector<std::string>& mod_folders,
                                         const std::optional<std::string>& profile, bool join_server,
                                         const core::LaunchOptions& options) {
  std::vector<std::string> out = launch_option_args(options);
  if (join_server) {
    out.push_back("-connect=" + server.host);
    out.push_back("-port=" + std::to_string(server.port));
  }
  if (auto name = text::non_blank(profile)) out.push_back("-name=" + *name);
  if (join_server && server.password && !server.password->empty())
    out.push_back(std::string(kPasswordFlag) + *server.password);

  // DLC folders go before the mod folders. The path check is asked only for its verdict, and a
  // folder it refuses is left out without an error.
  std::vector<std::string> mods;
  for (const auto& dlc : server.creator_dlcs)
    // A DLC folder from the service must not smuggle entries into the list.
    if (safe_join_mod_folder(fs::path(), dlc.folder)) mods.push_back(dlc.folder);
  mods.insert(mods.end(), mod_folders.begin(), mod_folders.end());
  if (!mods.empty()) out.push_back("-mod=" + join_texts(mods, ";"));

  // Splitting comes before the check, so quotes can't hide a reserved argument: "-mod"=x has
  // become -mod=x by then.
  for (auto& piece : split_extra_args(options.extra))
    if (!reserved(piece)) out.push_back(std::move(piece));
  return out;
}

Result<GameProgram> battleye_launch(const fs::path& arma_exe, bool battleye, std::vector<std::string> args) {
  if (!battleye) return GameProgram{arma_exe, std::move(args)};
  fs::path launcher = arma_exe.parent_path() / "arma3battleye.exe";
  // Checked before the start, so the player gets a message that says what to do.
  if (!platform::is_existing_file(launcher))
    return Error("this server uses BattlEye, but " + launcher.string() + " is missing; verify Arma 3's files in Steam");
  std::string exe_name = arma_exe.has_filename() ? text::utf8_lossy(arma_exe.filename().native()) : "arma3_x64.exe";
  std::vector<std::string> wrapped = {"2", "1", "1", "-exe", exe_name};
  // The game's own arguments keep their order behind the name of its program.
  wrapped.insert(wrapped.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return GameProgram{std::move(launcher), std::move(wrapped)};
}

std::string args_for_log(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  shown.reserve(args.size());
  // The case-sensitive match is enough for lists from build_arma_args, which drops other spellings
  // from the extra arguments. The mask has a fixed length, so it doesn't show how long the
  // password is.
  for (const auto& a : args)
    shown.push_back(a.starts_with(kPasswordFlag) ? std::string(kPasswordFlag) + "********" : a);
  return join_texts(shown, " ");
}

std::string wine_path(std::string_view path) {
  // Only absolute Unix paths change: /home/mods becomes Z:\home\mods, as Wine by default maps Z:
  // to the root. Empty and relative paths come back as they were.
  if (path.empty() || path.front() != '/') return std::string(path);
  std::string out = "Z:";
  for (char c : path) out += c == '/' ? '\\' : c;
  return out;
}

}  // namespace tavro::game
