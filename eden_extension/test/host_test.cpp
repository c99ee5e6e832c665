// Plays the game's part against the built library: loads it as the game does,
// calls its three entry points like the editor addon's scripts (including the
// polling loop that gathers a request from its pieces), while a loopback
// listener plays the launcher. Every test loads a private copy of the library,
// so each starts from a fresh extension state.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

#include "eden_extension/src/exports.h"
#include "eden_extension/test/test_peer.h"
#include "tests/support/plugin_library.h"
#include "tests/support/temp_dir.h"

namespace tavro::eden {
namespace {

namespace fs = std::filesystem;
using test::TestListener;
using test::wait_until;

#ifdef _WIN32
void set_bridge_env(const std::optional<std::string>& value) {
  std::wstring wide;
  if (value)
    for (char c : *value) wide += static_cast<wchar_t>(c);  // the tests' values are ASCII
  ::SetEnvironmentVariableW(L"TAVRO_EDEN", value ? wide.c_str() : nullptr);
}
// A lone surrogate cannot be turned into UTF-8.
void set_bridge_env_not_unicode() { ::SetEnvironmentVariableW(L"TAVRO_EDEN", L"5000:\xD800"); }
#else
void set_bridge_env(const std::optional<std::string>& value) {
  if (value)
    ::setenv("TAVRO_EDEN", value->c_str(), 1);
  else
    ::unsetenv("TAVRO_EDEN");
}
void set_bridge_env_not_unicode() { ::setenv("TAVRO_EDEN", "5000:\xFF", 1); }
#endif

// The game's side of one loaded copy of the extension. The copy is never
// unloaded: its connection thread runs until the process ends.
class Game {
 public:
  Game() {
    const fs::path built = tavro::test::own_folder() / TAVRO_EDEN_FILE_NAME;
    void* lib = tavro::test::load_private_copy(built, dir_.path(), "tavro_eden");
    EXPECT_NE(lib, nullptr) << built;
    if (!lib) return;
    using tavro::test::find_symbol;
    rv_ = reinterpret_cast<RVExtensionFn>(find_symbol(lib, "RVExtension"));
    rv_args_ = reinterpret_cast<RVExtensionArgsFn>(find_symbol(lib, "RVExtensionArgs"));
    rv_version_ = reinterpret_cast<RVExtensionVersionFn>(find_symbol(lib, "RVExtensionVersion"));
    EXPECT_TRUE(rv_ && rv_args_ && rv_version_);
  }
  bool loaded() const { return rv_ && rv_args_ && rv_version_; }

  // callExtension with a function name alone, into a buffer of `size` bytes.
  // The text the call left in the buffer (a byte past the buffer stays NUL).
  std::string call(const char* function, int size = 10240) {
    std::vector<char> out(static_cast<std::size_t>(size) + 1, '\0');
    rv_(out.data(), size, function);
    return out.data();
  }
  // callExtension with arguments, as the game passes them (texts quoted).
  std::string call(const char* function, std::vector<const char*> argv, int size = 10240) {
    std::vector<char> out(static_cast<std::size_t>(size) + 1, '\0');
    EXPECT_EQ(rv_args_(out.data(), size, function, argv.data(), static_cast<int>(argv.size())), 0);
    return out.data();
  }
  // The addon's frame handler: up to 200 polls per frame gather one request.
  std::optional<std::string> next_request(int size) {
    std::string text;
    for (int frame = 0; frame < 1000; ++frame) {
      for (int i = 0; i < 200; ++i) {
        std::string piece = call("poll", size);
        if (piece.empty()) {
          if (text.empty()) return std::nullopt;
          ADD_FAILURE() << "a request stopped half-way";
          return std::nullopt;
        }
        EXPECT_LE(piece.size(), static_cast<std::size_t>(size - 1));
        text += piece.substr(1);
        if (piece[0] == '=') return text;
      }
    }
    return std::nullopt;
  }

  RVExtensionFn rv_ = nullptr;
  RVExtensionArgsFn rv_args_ = nullptr;
  RVExtensionVersionFn rv_version_ = nullptr;

 private:
  tavro::test::TempDir dir_;
};

std::string written(const std::vector<char>& buf) { return std::string(buf.begin(), buf.end()); }

TEST(ExtensionHost, VersionEntryPointWritesItsTextAndStartsNothing) {
  TestListener first, second;
  set_bridge_env(std::to_string(first.port()) + ":tok");
  Game game;
  ASSERT_TRUE(game.loaded());

  std::vector<char> buf(64, '#');
  game.rv_version_(buf.data(), 64);
  EXPECT_EQ(written(buf), std::string("Tavro Eden bridge 0.1.0\0", 24) + std::string(40, '#'));
  std::vector<char> small(12, '#');
  game.rv_version_(small.data(), 10);
  EXPECT_EQ(written(small), std::string("Tavro Ede\0##", 12));
  std::vector<char> untouched(4, '#');
  game.rv_version_(untouched.data(), 0);
  game.rv_version_(untouched.data(), -1);
  EXPECT_EQ(written(untouched), "####");
  game.rv_version_(nullptr, 64);

  // Had the version call started the connection loop, it would have read the
  // first address; the first real call reads the second.
  set_bridge_env(std::to_string(second.port()) + ":tok");
  EXPECT_EQ(game.call("version"), "0.1.0");
  EXPECT_TRUE(second.accept_client("tok"));
}

TEST(ExtensionHost, AnswersTheCallTableThroughBothEntryPoints) {
  set_bridge_env(std::nullopt);
  Game game;
  ASSERT_TRUE(game.loaded());
  EXPECT_EQ(game.call("version"), "0.1.0");
  EXPECT_EQ(game.call("version", {"\"ignored\"", nullptr, "x"}), "0.1.0");
  EXPECT_EQ(game.call("status"), "off");
  EXPECT_EQ(game.call("poll", std::vector<const char*>{}), "");
  EXPECT_EQ(game.call("hello", {"\"{}\""}), "ok");
  EXPECT_EQ(game.call("result", {"\"l1\"", "\"{}\""}), "ok");
  EXPECT_EQ(game.call("result"), "ok");
  for (const char* other : {"Status", "POLL", "versions", "", "\xFFversion", "version\xFF"})
    EXPECT_EQ(game.call(other), "") << other;
  EXPECT_EQ(game.call(nullptr), "");

  std::vector<char> buf(8, '#');
  EXPECT_EQ(game.rv_args_(buf.data(), 8, "version", nullptr, 0), 0);
  EXPECT_EQ(game.rv_args_(buf.data(), 8, "version", nullptr, -3), 0);
  EXPECT_EQ(written(buf), std::string("0.1.0\0##", 8));
}

TEST(ExtensionHost, CutsAnswersToTheGamesBuffer) {
  set_bridge_env(std::nullopt);
  Game game;
  ASSERT_TRUE(game.loaded());
  struct Case { int size; std::string written; };
  const Case cases[] = {
      {6, std::string("0.1.0\0", 6)},
      {5, std::string("0.1.\0", 5)},
      {3, std::string("0.\0", 3)},
      {2, std::string("0\0", 2)},
      {1, std::string("\0", 1)},
      {0, ""},
      {-7, ""},
  };
  for (const auto& c : cases) {
    std::vector<char> buf(8, '#');
    game.rv_(buf.data(), c.size, "version");
    EXPECT_EQ(written(buf), c.written + std::string(8 - c.written.size(), '#')) << c.size;
  }
  game.rv_(nullptr, 64, "version");
  EXPECT_EQ(game.rv_args_(nullptr, 64, "status", nullptr, 0), 0);
}

TEST(ExtensionHost, StatusFollowsTheVariable) {
  TestListener closed;
  closed.close();  // nothing listens on its port any more
  struct Case { std::optional<std::string> value; bool not_unicode; const char* status; };
  const Case cases[] = {
      {std::nullopt, false, "off"},
      {std::nullopt, true, "off"},
      {"abc", false, "waiting"},
      {"", false, "waiting"},
      {std::to_string(closed.port()) + ":tok", false, "waiting"},
  };
  for (const auto& c : cases) {
    if (c.not_unicode)
      set_bridge_env_not_unicode();
    else
      set_bridge_env(c.value);
    Game game;
    ASSERT_TRUE(game.loaded());
    EXPECT_EQ(game.call("status"), c.status) << c.value.value_or("(absent)");
    EXPECT_EQ(game.call("status"), c.status) << c.value.value_or("(absent)");
    EXPECT_EQ(game.call("poll"), "");
  }
}

TEST(ExtensionHost, CarriesRequestsAndAnswersBetweenLauncherAndScripts) {
  TestListener launcher_side;
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  set_bridge_env(" " + std::to_string(launcher_side.port()) + ":" + token + "\t");
  Game game;
  ASSERT_TRUE(game.loaded());
  game.call("status");
  auto launcher = launcher_side.accept_client(token);
  ASSERT_TRUE(launcher);
  ASSERT_TRUE(wait_until([&] { return game.call("status") == "connected"; }));

  EXPECT_EQ(game.call("hello", {R"("{""world"":""Stratis"",""path"":""mpmissions\\m.Stratis"",""mission"":""m""}")"}),
            "ok");
  EXPECT_EQ(launcher->read_line(), R"({"hello":{"mission":"m","path":"mpmissions\\m.Stratis","world":"Stratis"}})");

  launcher->write(R"({"args":{"names":[")" + std::string("Übung \\\"0\\\"") + R"("],"limit":5,"x":null},"cmd":"list","id":"l3"})"
                  "\r\n"
                  R"({"args":{"name":")" + std::string("Übung \\\"1\\\" ") + std::string(3000, 'a') +
                  R"("},"cmd":"rename","id":"l4"})" "\n"
                  R"({"cmd":"info","id":"l5"})" "\n");
  std::optional<std::string> request;
  ASSERT_TRUE(wait_until([&] { return (request = game.next_request(16)).has_value(); }));
  EXPECT_EQ(*request, R"(["l3","list",[["limit",5],["names",["Übung ""0"""]],["x",""]]])");
  ASSERT_TRUE(wait_until([&] { return (request = game.next_request(64)).has_value(); }));
  EXPECT_EQ(*request, R"(["l4","rename",[["name","Übung ""1"" )" + std::string(3000, 'a') + R"("]]])");

  // A null entry between the id and the answer moves the answer up.
  EXPECT_EQ(game.call("result", {"\"l3\"", nullptr, R"("{""ok"":true,""data"":[1,2.5,""a""]}")"}), "ok");
  EXPECT_EQ(launcher->read_line(), R"({"id":"l3","response":{"data":[1,2.5,"a"],"ok":true}})");
  EXPECT_EQ(game.call("result", {"\"l4\"", "\"oops\""}), "ok");
  EXPECT_EQ(launcher->read_line(),
            R"({"id":"l4","response":{"error":"the editor sent an answer that isn't JSON: expected value at line 1 column 1","ok":false}})");

  // The launcher goes away; what it queued is still handed out.
  launcher->close();
  ASSERT_TRUE(wait_until([&] { return game.call("status") == "waiting"; }));
  ASSERT_TRUE(wait_until([&] { return (request = game.next_request(10240)).has_value(); }));
  EXPECT_EQ(*request, R"(["l5","info",""])");
  EXPECT_EQ(game.call("poll"), "");
}

}  // namespace
}  // namespace tavro::eden
