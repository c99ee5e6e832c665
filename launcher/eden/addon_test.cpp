// The editor addon's text files cannot run here (they are scripts of the
// game), so these checks hold them to what can be checked outside it: the
// bytes the launcher carries, their encoding, balanced brackets and strings,
// and names that must agree with the PBO prefix, the functions library and
// the extension's call table. docs/eden-addon-checklist.md covers the rest
// in the game.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "eden_extension/src/exports.h"
#include "launcher/eden/eden_mod.h"

namespace tavro::eden {
namespace {

namespace fs = std::filesystem;

std::string text_of(std::string_view name) {
  for (const auto& t : addon_texts())
    if (t.name == name) return std::string(t.text);
  ADD_FAILURE() << "no addon file " << name;
  return {};
}

std::set<std::string> matches(const std::string& text, const std::string& pattern, int group = 1) {
  std::set<std::string> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert((*it)[group].str());
  return out;
}

TEST(Addon, TheLauncherCarriesTheFilesAsTheyStandInTheSources) {
  std::vector<std::string> names;
  for (const auto& t : addon_texts()) {
    names.emplace_back(t.name);
    std::ifstream in(fs::path(TAVRO_EDEN_ADDON_DIR) / t.name, std::ios::binary);
    ASSERT_TRUE(in) << t.name;
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), t.text) << t.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"config.cpp", "functions/fn_start.sqf", "functions/fn_handle.sqf",
                                             "functions/fn_json.sqf"}));
}

TEST(Addon, PlainAsciiWithLineFeeds) {
  for (const auto& t : addon_texts()) {
    ASSERT_FALSE(t.text.empty()) << t.name;
    EXPECT_FALSE(t.text.starts_with("\xEF\xBB\xBF")) << t.name << ": a byte-order mark";
    EXPECT_EQ(t.text.back(), '\n') << t.name << ": the last line ends with a line feed";
    std::size_t line = 1;
    for (char c : t.text) {
      auto b = static_cast<unsigned char>(c);
      EXPECT_TRUE(b == '\n' || b == '\t' || (b >= 0x20 && b < 0x7F)) << t.name << " line " << line << ": byte " << int(b);
      if (c == '\n') ++line;
    }
  }
}

// Brackets balance outside strings and comments; strings close (a doubled
// quote inside one is a quote).
TEST(Addon, BracketsAndStringsBalance) {
  for (const auto& t : addon_texts()) {
    std::string stack;
    const std::string_view s = t.text;
    std::size_t line = 1;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '\n') ++line;
      if (s.substr(i, 2) == "//") {
        i = s.find('\n', i) - 1;
        continue;
      }
      if (s.substr(i, 2) == "/*") {
        i = s.find("*/", i) + 1;
        continue;
      }
      if (c == '"' || c == '\'') {
        std::size_t end = i + 1;
        for (;; ++end) {
          ASSERT_LT(end, s.size()) << t.name << " line " << line << ": a string that never closes";
          if (s[end] == '\n') FAIL() << t.name << " line " << line << ": a string runs past its line";
          if (s[end] == c) {
            if (end + 1 < s.size() && s[end + 1] == c) {
              ++end;
              continue;
            }
            break;
          }
        }
        i = end;
        continue;
      }
      if (c == '(' || c == '[' || c == '{') stack += c;
      if (c == ')' || c == ']' || c == '}') {
        const char open = c == ')' ? '(' : c == ']' ? '[' : '{';
        ASSERT_FALSE(stack.empty()) << t.name << " line " << line << ": " << c << " closes nothing";
        ASSERT_EQ(stack.back(), open) << t.name << " line " << line << ": " << c << " closes " << stack.back();
        stack.pop_back();
      }
    }
    EXPECT_EQ(stack, "") << t.name;
  }
}

TEST(Addon, TheFunctionsLibraryFindsTheScriptsUnderThePboPrefix) {
  const std::string config = text_of("config.cpp");
  EXPECT_EQ(matches(config, R"(file\s*=\s*"([^"]*)\")"), std::set<std::string>{std::string(kPboPrefix) + "\\functions"});
  EXPECT_EQ(matches(config, R"(tag\s*=\s*"([^"]*)\")"), std::set<std::string>{"tavro_eden"});
  std::set<std::string> declared = matches(config, R"(class (\w+) \{\};)");
  std::set<std::string> scripts;
  for (const auto& t : addon_texts())
    if (t.name.starts_with("functions/fn_")) scripts.insert(std::string(t.name.substr(13, t.name.size() - 17)));
  EXPECT_EQ(declared, scripts) << "one function class per script file";
  EXPECT_NE(config.find(R"(requiredAddons[] = {"3DEN"};)"), std::string::npos);
  EXPECT_NE(config.find("is3DENmod = 1;"), std::string::npos);

  // Every function a script or an editor event fetches is one the library makes.
  std::set<std::string> fetched;
  for (const auto& t : addon_texts())
    for (const auto& name : matches(std::string(t.text), R"(uiNamespace getVariable \[?["'](\w+)["'])"))
      fetched.insert(name);
  std::set<std::string> made;
  for (const auto& s : scripts) made.insert("tavro_eden_fnc_" + s);
  EXPECT_EQ(fetched, made);

  std::set<std::string> events = matches(config, R"x((\w+) = "\[\] call \(uiNamespace getVariable \['tavro_eden_fnc_start', \{\}\]\)";)x");
  EXPECT_EQ(events, (std::set<std::string>{"init", "onMissionNew", "onMissionLoad", "onTerrainNew", "onMissionSave"}));
}

TEST(Addon, ScriptsCallOnlyWhatTheExtensionAnswers) {
  std::set<std::string> extensions, functions;
  for (const auto& t : addon_texts()) {
    std::string text(t.text);
    for (const auto& e : matches(text, R"x("(\w+)" callExtension)x")) extensions.insert(e);
    for (const auto& f : matches(text, R"x(callExtension "(\w+)")x")) functions.insert(f);
    for (const auto& f : matches(text, R"x(callExtension \["(\w+)")x")) functions.insert(f);
  }
  // The game finds "<name>_x64.dll" in the mod folder for the name a script calls.
  EXPECT_EQ(extensions, std::set<std::string>{std::string(kExtensionFile).substr(0, std::string(kExtensionFile).size() - 8)});
  EXPECT_EQ(functions, (std::set<std::string>{"status", "poll", "hello", "result"}));

  // The extension, loaded as the game loads it (without a bridge address):
  // each of these names is one it knows, where its answer can tell.
  ::unsetenv("TAVRO_EDEN");
  void* lib = ::dlopen(TAVRO_EDEN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(lib) << ::dlerror();
  auto rv = reinterpret_cast<RVExtensionFn>(::dlsym(lib, "RVExtension"));
  auto rv_args = reinterpret_cast<RVExtensionArgsFn>(::dlsym(lib, "RVExtensionArgs"));
  ASSERT_TRUE(rv && rv_args);
  char out[256];
  rv(out, sizeof out, "status");
  EXPECT_STREQ(out, "off");
  const char* json_arg[] = {"\"{}\"", "\"{}\""};
  for (const char* f : {"hello", "result"}) {
    rv_args(out, sizeof out, f, json_arg, 2);
    EXPECT_STREQ(out, "ok") << f;
  }
  rv(out, sizeof out, "Status");
  EXPECT_STREQ(out, "") << "names match exactly";
}

TEST(Addon, TheHandlerKnowsTheEditorCommands) {
  const std::string handler = text_of("functions/fn_handle.sqf");
  std::set<std::string> commands = matches(handler, R"x(\n        case "(\w+)": \{)x");
  EXPECT_EQ(commands, (std::set<std::string>{"info", "list", "create", "edit", "get", "select", "look", "save"}));
  // The launcher's pull reads these members of the answers of "save" and "info".
  EXPECT_NE(handler.find(R"(["saved", _saved])"), std::string::npos);
  for (const char* member : {R"(["world", worldName])", R"(["mission", missionName])", R"(["path", getMissionPath ""])"})
    EXPECT_NE(handler.find(member), std::string::npos) << member;
  // Answers leave in the envelope the launcher reads: "ok" with "data" or "error".
  for (const char* member : {R"(_answer set ["ok", true];)", R"(_answer set ["data", _data];)",
                             R"(_answer set ["ok", false];)", R"(_answer set ["error",)"})
    EXPECT_NE(handler.find(member), std::string::npos) << member;
  const std::string start = text_of("functions/fn_start.sqf");
  for (const char* member : {R"(["world", worldName])", R"(["mission", missionName])", R"(["path", getMissionPath ""])"})
    EXPECT_NE(start.find(member), std::string::npos) << "the hello carries " << member;
}

}  // namespace
}  // namespace tavro::eden
