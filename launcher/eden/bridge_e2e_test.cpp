// The whole bridge: the launcher's real listener, and the real tavro_eden
// extension inside a stand-in game process that runs the editor addon's
// polling loop. The game is the Linux build, or the Windows build under wine
// (TAVRO_EDEN_GAME_RUNNER: the command that runs wine).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "launcher/eden/bridge.h"
#include "launcher/eden/protocol.h"
#include "launcher/eden/testing/fakes.h"

extern char** environ;

namespace tavro::eden {
namespace {

using namespace std::chrono_literals;
using test::j;
using test::wait_until;

// An unset variable and an empty one look the same to callers; std::string must not be built from
// the null that getenv returns.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Equality with this value is the test for both the hello's game info and the data of an "info"
// answer, so a changed member breaks connected() too.
const Json kScenario = j(R"({"mission":"Op","path":"C:\\Users\\Rook\\Documents\\Arma 3\\mpmissions\\Op.Altis\\","world":"Altis"})");

// One game process, ended when the test is done with it.
class GameProcess {
 public:
  GameProcess(const std::string& bridge_value, int buffer) {
    std::vector<std::string> args;
    std::string library = env_or_empty("TAVRO_EDEN_GAME_LIBRARY");
    if (auto runner = env_or_empty("TAVRO_EDEN_GAME_RUNNER"); !runner.empty()) {
      args.push_back(runner);
      // Windows reaches this system's files through drive Z:.
      for (char& c : library)
        if (c == '/') c = '\\';
      library = "Z:" + library;
    }
    args.push_back(env_or_empty("TAVRO_EDEN_GAME_HOST"));
    args.push_back(library);
    args.push_back(std::to_string(buffer));
    args.push_back("90");
    // These pointers reach into the strings of args, which must stay unchanged until the spawn
    // call returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text{"TAVRO_EDEN=" + bridge_value};
    // An inherited TAVRO_EDEN is dropped, so the child sees just the value put first in the list.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("TAVRO_EDEN=", 0) != 0) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's input and output go to /dev/null; its error stream stays with the test, so its
    // messages still show.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Searches PATH for argv[0], so a runner may be a bare command name. The error comes back as
    // the result, not through errno.
    int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "couldn't start " << args[0];
    // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling some
    // other process.
    if (spawned != 0) pid_ = -1;
  }
  ~GameProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  GameProcess(const GameProcess&) = delete;
  GameProcess& operator=(const GameProcess&) = delete;

  // Whether the process ended by itself (within the guard).
  bool ended() {
    return wait_until([&] {
      int status = 0;
      // With WNOHANG, waitpid gives 0 while the child still runs, so the wait goes on until it
      // returns this pid.
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      // The child is reaped here and its pid may be reused, so the destructor must not kill it.
      pid_ = -1;
      return true;
    });
  }

 private:
  pid_t pid_ = -1;
};

struct EndToEnd : ::testing::Test {
  struct Seen {
    std::atomic<int> accepted{0}, refused{0}, ended{0};
  };
  // Shared with the observer, because the bridge's detached threads can still report an ended
  // connection after the fixture is gone.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<Bridge> bridge;

  void SetUp() override {
    if (env_or_empty("TAVRO_EDEN_GAME_HOST").empty()) GTEST_SKIP() << "run through ctest, which names the game";
    BridgeOptions options;
    options.observer = [seen = seen](ConnectionEvent e) {
      (e == ConnectionEvent::accepted ? seen->accepted : e == ConnectionEvent::refused ? seen->refused : seen->ended)++;
    };
    auto opened = Bridge::open(options);
    ASSERT_TRUE(opened.ok());
    bridge = *opened;
  }
  void TearDown() override {
    // The accept loop's thread holds its own reference to the bridge, so dropping the fixture's
    // pointer alone would not end it. The pointer is null when SetUp skipped or failed.
    if (bridge) bridge->stop();
  }
  std::unique_ptr<GameProcess> start_game(int buffer = 10240) {
    return std::make_unique<GameProcess>(bridge_address(bridge->port(), bridge->token()), buffer);
  }
  // The game is connected once its hello has arrived.
  bool connected() { return wait_until([&] { return bridge->bridge_state() == kScenario; }); }
  Json ask(const std::string& cmd, const Json& args = Json(), std::chrono::milliseconds timeout = 20s) {
    return bridge->editor_request(cmd, args, timeout);
  }
};

TEST_F(EndToEnd, RequestsTravelThroughTheExtensionAndTheScripts) {
  auto game = start_game();
  ASSERT_TRUE(connected());
  EXPECT_EQ(ask("info"), eden_ok_reply(kScenario));
  EXPECT_EQ(ask("echo", j(R"({"limit":5})")), eden_ok_reply(j(R"([["limit",5]])"))) << "objects reach the scripts as pairs";
  EXPECT_EQ(ask("look"), eden_error_reply("the editor doesn't know the command look; update the Tavro launcher"));
  Json raw = ask("raw");
  ASSERT_TRUE(raw.is_object());
  EXPECT_EQ(raw["ok"], Json(false));
  EXPECT_EQ(raw["error"].get<std::string>().rfind("the editor sent an answer that isn't JSON: ", 0), 0u) << raw.dump();
}

TEST_F(EndToEnd, LongRequestsArriveInPiecesWhole) {
  auto game = start_game(16);  // pieces of 14 bytes
  ASSERT_TRUE(connected());
  Json args = j(R"({"text":"caf\u00e9 \"quoted\" \u65e5\u672c\u8a9e","n":[1,-7,2.5,0.1,null,true,false],"b":{"a":[]}})");
  // The expected echo lists the pairs in key order (b, n, text), not as sent, and null comes back
  // as an empty string.
  EXPECT_EQ(ask("echo", args),
            eden_ok_reply(j(R"([["b",[["a",[]]]],["n",[1,-7,2.5,0.1,"",true,false]],["text","caf\u00e9 \"quoted\" \u65e5\u672c\u8a9e"]])")));
  // At 14 bytes a piece, the text alone needs at least 358 pieces.
  std::string long_text(5000, 'x');
  EXPECT_EQ(ask("echo", Json::array({long_text})), eden_ok_reply(Json::array({long_text})));
}

TEST_F(EndToEnd, AnEditorThatStaysSilentRunsIntoTheTimeOut) {
  auto game = start_game();
  ASSERT_TRUE(connected());
  // The timed-out request leaves the pending map, so an answer arriving later would find no slot
  // and be dropped.
  EXPECT_EQ(ask("silent", Json(), 300ms), eden_error_reply(kNoAnswerText));
  EXPECT_EQ(ask("info"), eden_ok_reply(kScenario)) << "the next request is answered as usual";
}

TEST_F(EndToEnd, AClosedGameIsGoneAndTheNextGameConnects) {
  auto first = start_game();
  ASSERT_TRUE(connected());
  EXPECT_EQ(ask("quit"), eden_ok_reply(Json("bye")));
  EXPECT_TRUE(first->ended());
  // The process can be gone before the connection's thread reads the end of the stream and clears
  // the state, hence the wait.
  ASSERT_TRUE(wait_until([&] { return !bridge->bridge_state(); }));
  EXPECT_EQ(ask("info"), eden_error_reply(kNotConnectedText));
  auto second = start_game();
  ASSERT_TRUE(connected());
  EXPECT_EQ(ask("info"), eden_ok_reply(kScenario));
  // An exact count works without waiting: the bridge reports "accepted" before it starts the
  // thread that reads the hello.
  EXPECT_EQ(seen->accepted.load(), 2);
}

TEST_F(EndToEnd, AGameWithAnotherTokenIsRefused) {
  auto game = std::make_unique<GameProcess>(bridge_address(bridge->port(), make_token()), 10240);
  // At least one, since the game may try again before the count is read.
  ASSERT_TRUE(wait_until([&] { return seen->refused.load() >= 1; }));
  EXPECT_EQ(seen->accepted.load(), 0);
  EXPECT_EQ(bridge->bridge_state(), std::nullopt);
  // With no current connection the request fails before any wait, so the 20-second default doesn't
  // slow the test.
  EXPECT_EQ(ask("info"), eden_error_reply(kNotConnectedText));
}

}  // namespace
}  // namespace tavro::eden
