// The bridge's listener and connections over real loopback sockets, with a
// plain client playing the game's side.
#include "launcher/eden/bridge.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "launcher/eden/protocol.h"
#include "launcher/eden/testing/fakes.h"
#include "launcher/eden/testing/peer.h"
#include "tests/support/pumping_peers.h"
#include "tests/support/reconnecting_peers.h"

namespace tavro::eden {
namespace {

using namespace std::chrono_literals;
using test::j;
using test::Peer;
using test::wait_until;

struct Bridged : ::testing::Test {
  // What the connections did. Shared with the observer, which connection
  // threads may still call after the test is over.
  struct Events {
    std::mutex m;
    std::vector<ConnectionEvent> seen;
  };
  BridgeOptions options() {
    BridgeOptions o;
    o.first_line_timeout = 300ms;
    o.observer = [events = events](ConnectionEvent e) {
      std::lock_guard lock(events->m);
      events->seen.push_back(e);
    };
    return o;
  }
  std::shared_ptr<Bridge> open(BridgeOptions o) {
    auto opened = Bridge::open(std::move(o));
    EXPECT_TRUE(opened.ok());
    return opened.ok() ? *opened : nullptr;
  }
  ~Bridged() override {
    if (bridge) bridge->stop();
  }
  std::string token_line() const { return R"({"token":")" + bridge->token() + R"(","version":"0.1.0"})" "\n"; }
  // A peer whose token line was accepted.
  std::unique_ptr<Peer> game() {
    std::size_t before = count(ConnectionEvent::accepted);
    auto p = std::make_unique<Peer>(bridge->port());
    p->send(token_line());
    EXPECT_TRUE(wait_until([&] { return count(ConnectionEvent::accepted) > before; }));
    return p;
  }
  std::size_t count(ConnectionEvent e) {
    std::lock_guard lock(events->m);
    return static_cast<std::size_t>(std::count(events->seen.begin(), events->seen.end(), e));
  }
  // A request on its own thread, as the editor jobs make them.
  std::future<Json> request(std::string cmd, Json args = Json(), std::chrono::milliseconds timeout = 20s) {
    return std::async(std::launch::async, [this, cmd, args, timeout] { return bridge->editor_request(cmd, args, timeout); });
  }
  // The request line the peer received: its id.
  static std::string id_of(Peer& peer, const std::string& cmd) {
    auto line = peer.read_line();
    EXPECT_TRUE(line);
    Json request = j(line.value_or("{}"));
    EXPECT_EQ(request.value("cmd", ""), cmd) << *line;
    return request.value("id", "");
  }

  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<Bridge> bridge = open(options());
};

TEST_F(Bridged, ListensOnLoopbackWithAFreshTokenEachTime) {
  auto other = open(options());
  ASSERT_TRUE(other);
  EXPECT_NE(bridge->token(), other->token());
  EXPECT_NE(bridge->port(), other->port());
  EXPECT_EQ(bridge->token().size(), 48u);
  other->stop();
}

TEST_F(Bridged, WithoutAGameEveryRequestAnswersAtOnce) {
  EXPECT_EQ(bridge->bridge_state(), std::nullopt);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge->editor_request("save", Json::object(), std::chrono::hours(1)), eden_error_reply(kNotConnectedText));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::hours(1));
}

TEST_F(Bridged, RequestsGoOutAsLinesAndAnswersComeBackById) {
  auto peer = game();
  EXPECT_EQ(bridge->bridge_state(), Json::object()) << "connected, no hello yet";
  peer->send(R"({"hello":{"world":"Altis","mission":"Op","path":"C:\\Op.Altis"}})" "\n");
  ASSERT_TRUE(wait_until([&] { return bridge->bridge_state() != Json::object(); }));
  EXPECT_EQ(bridge->bridge_state(), j(R"({"mission":"Op","path":"C:\\Op.Altis","world":"Altis"})"));

  auto answer = request("list", j(R"({"limit":5})"));
  auto line = peer->read_line();
  ASSERT_TRUE(line);
  Json sent = j(*line);
  ASSERT_TRUE(sent["id"].is_string());
  EXPECT_EQ(*line, R"({"args":{"limit":5},"cmd":"list","id":")" + sent["id"].get<std::string>() + R"("})");
  EXPECT_EQ(sent["id"].get<std::string>().rfind("l", 0), 0u);
  peer->send(R"({"id":")" + sent["id"].get<std::string>() + R"(","response":{"ok":false,"error":"busy"}})" "\n");
  EXPECT_EQ(answer.get(), j(R"({"error":"busy","ok":false})")) << "passed on unchanged";
}

TEST_F(Bridged, TwoRequestsAnsweredInTheOtherOrder) {
  auto peer = game();
  auto first = request("get");
  std::string first_id = id_of(*peer, "get");
  auto second = request("info");
  std::string second_id = id_of(*peer, "info");
  EXPECT_NE(first_id, second_id);
  peer->send(R"({"id":")" + second_id + R"(","response":2})" "\n");
  peer->send(R"({"id":")" + first_id + R"("})" "\n");  // no response: null
  EXPECT_EQ(second.get(), Json(2));
  EXPECT_EQ(first.get(), Json());
}

TEST_F(Bridged, AnEditorThatNeverAnswersRunsIntoTheTimeOut) {
  auto peer = game();
  auto late = request("save", Json::object(), 200ms);
  std::string id = id_of(*peer, "save");
  EXPECT_EQ(late.get(), eden_error_reply(kNoAnswerText));
  peer->send(R"({"id":")" + id + R"(","response":"too late"})" "\n");
  // The late answer is dropped; the next request gets its own.
  auto next = request("info");
  std::string next_id = id_of(*peer, "info");
  peer->send(R"({"id":")" + next_id + R"(","response":"mine"})" "\n");
  EXPECT_EQ(next.get(), Json("mine"));
}

TEST_F(Bridged, RefusedFirstLinesCloseWithoutAWordAndLeaveTheCurrentGame) {
  auto current = game();
  current->send(R"({"hello":{"mission":"kept"}})" "\n");
  ASSERT_TRUE(wait_until([&] { return bridge->bridge_state() == j(R"({"mission":"kept"})"); }));
  const std::string token = bridge->token();
  const std::vector<std::string> refused = {
      R"({"token":123})" "\n",
      R"({"token":")" + token.substr(1) + R"("})" "\n",
      R"({"token":" )" + token + R"("})" "\n",
      "not json at all\n",
      "[\"" + token + "\"]\n",
      "\xFF\xFE{}\n",
      R"({"hello":{"mission":"stolen"}})" "\n",
  };
  for (const auto& first : refused) {
    Peer intruder(bridge->port());
    intruder.send(first);
    EXPECT_FALSE(intruder.read_line()) << "nothing is ever written to a refused peer: " << first;
    EXPECT_TRUE(intruder.closed_within()) << first;
  }
  EXPECT_EQ(count(ConnectionEvent::refused), refused.size());
  EXPECT_EQ(bridge->bridge_state(), j(R"({"mission":"kept"})"));
  auto answer = request("info");
  std::string id = id_of(*current, "info");
  current->send(R"({"id":")" + id + R"(","response":1})" "\n");
  EXPECT_EQ(answer.get(), Json(1));
}

TEST_F(Bridged, AFirstLineThatIsTooLongOrNeverComesIsCutOff) {
  Peer flood(bridge->port());
  flood.send(std::string(64 * 1024, 'x'));  // no line feed, and far past any token line
  EXPECT_TRUE(flood.closed_within(10s));
  Peer silent(bridge->port());
  EXPECT_TRUE(silent.closed_within(10s)) << "closed after the first line's time-out";
  Peer slow(bridge->port());
  slow.send(R"({"token":")" + bridge->token());  // and the rest never follows
  EXPECT_TRUE(slow.closed_within(10s));
  EXPECT_EQ(count(ConnectionEvent::refused), 3u);
  EXPECT_EQ(bridge->bridge_state(), std::nullopt);
}

// Descriptors of this process that are the bridge's own: the listener and
// the connections it took (their local port is the listener's).
std::size_t bridge_descriptors(std::uint16_t port) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port)
      ++n;
  }
  return n;
}

std::size_t threads_of_this_process() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST_F(Bridged, AFloodOfIdleAndDribblingPeersLeavesTheGameServed) {
  bridge->stop();
  BridgeOptions o = options();
  o.first_line_timeout = 1h;  // only the flood itself may push its peers out
  bridge = open(o);
  const std::size_t threads_before = threads_of_this_process();
  constexpr std::size_t kIdle = 400;
  constexpr std::size_t kDribbling = 8;
  std::vector<std::unique_ptr<Peer>> flood;
  for (std::size_t i = 0; i < kIdle + kDribbling; ++i) flood.push_back(std::make_unique<Peer>(bridge->port()));
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    while (!done)
      for (std::size_t i = kIdle; i < flood.size() && !done; ++i) {
        flood[i]->send("x");  // never a line feed
        std::this_thread::sleep_for(1ms);
      }
  });
  // The bridge keeps 16 waiting for their first line; the rest made room.
  bool pushed_out = wait_until([&] { return count(ConnectionEvent::refused) >= flood.size() - 16; });
  const std::size_t descriptors = bridge_descriptors(bridge->port());
  const std::size_t threads = threads_of_this_process();
  auto peer = game();
  auto answer = request("info");
  std::string id = id_of(*peer, "info");
  peer->send(R"({"id":")" + id + R"(","response":"served"})" "\n");
  EXPECT_EQ(answer.get(), Json("served"));
  done = true;
  dribble.join();
  EXPECT_TRUE(pushed_out) << count(ConnectionEvent::refused) << " of " << flood.size() << " pushed out";
  EXPECT_LE(descriptors, 1u + 16u) << "the listener and the peers waiting for their first line";
  EXPECT_LE(threads, threads_before + 1) << "waiting peers have no thread of their own";
}

// Local peers that pump bytes with no line feed, each connecting again as
// soon as it is dropped, leave the game admitted and served.
TEST_F(Bridged, PumpingPeersLeaveTheGameServed) {
  tavro::test::PumpingPeers pump(bridge->port(), 8);
  // Dropped and back: the listener is in the thick of it.
  ASSERT_TRUE(wait_until([&] { return pump.connections() > 16; }));
  Peer peer(bridge->port());
  peer.send(token_line());
  const bool admitted = wait_until([&] { return count(ConnectionEvent::accepted) == 1; });
  if (!admitted) pump.stop();
  ASSERT_TRUE(admitted) << "the game waited for the pumping peers";
  auto answer = request("info");
  std::string id = id_of(peer, "info");
  peer.send(R"({"id":")" + id + R"(","response":"served"})" "\n");
  EXPECT_EQ(answer.get(), Json("served"));
  EXPECT_GT(count(ConnectionEvent::refused), 8u) << "the pumping peers were dropped";
}

// Many cheap local peers that each send a little more than a token line may
// be (or nothing at all) the moment they connect, and connect again as soon
// as they are closed: no bandwidth, only connections. The game is admitted
// each time it comes while they run, and the listener's queue never fills
// (a full one turns the game's connect away for a second or more).
TEST_F(Bridged, CheapPeersThatReconnectAtOnceLeaveTheGameAdmitted) {
  TAVRO_FLOOD_NEEDS_PRIVATE_NETWORK();
  bridge->stop();
  bridge = open(BridgeOptions{.observer = options().observer});  // the real limits
  struct Case {
    const char* what;
    std::size_t peers;
    std::string first;
  };
  const std::string over_the_limit(5000, 'x');  // no line feed
  const Case cases[] = {
      {"200 peers just over the limit", 200, over_the_limit},
      {"2,000 peers just over the limit", 2000, over_the_limit},
      {"2,000 idle peers", 2000, ""},
  };
  for (const auto& c : cases) {
    const std::uint64_t overflows = tavro::test::listen_overflows();
    tavro::test::ReconnectingPeers flood(bridge->port(), c.peers, c.first);
    // Every peer in, closed and back, on average: the flood is in full swing.
    ASSERT_TRUE(wait_until([&] { return flood.closed() > c.peers; })) << c.what << ": " << flood.closed();
    std::chrono::steady_clock::duration slowest{};
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::size_t before = count(ConnectionEvent::accepted);
      const auto start = std::chrono::steady_clock::now();
      Peer game(bridge->port(), tavro::test::kWaitGuard);
      // Every other time the game is slow to speak, as on a machine busy
      // loading it: silent peers taken after it must not push it out.
      if (attempt % 2 == 1) std::this_thread::sleep_for(200ms);
      game.send(token_line());
      const bool admitted = wait_until([&] { return count(ConnectionEvent::accepted) > before; });
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      const std::uint64_t closed = flood.closed();
      ASSERT_TRUE(admitted) << c.what << ": the game's connection " << attempt + 1 << " waited for the flood";
      EXPECT_TRUE(wait_until([&] { return flood.closed() > closed + c.peers; }))
          << c.what << ": the flood went on after the game was admitted";
    }
    EXPECT_EQ(tavro::test::listen_overflows(), overflows) << c.what << ": the listener's queue was never full";
    RecordProperty(c.what, std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()) +
                               " ms to admit the game, at the slowest");
  }
}

TEST_F(Bridged, ATokenLineInPiecesWithCarriageReturnIsAccepted) {
  Peer peer(bridge->port());
  std::string line = R"({"token":")" + bridge->token() + R"(","version":"0.1.0","hello":{"x":1}})" "\r\n";
  for (char c : line) peer.send(std::string(1, c));
  ASSERT_TRUE(wait_until([&] { return count(ConnectionEvent::accepted) == 1; }));
  EXPECT_EQ(bridge->bridge_state(), Json::object()) << "the token line is never a hello";
}

TEST_F(Bridged, ALaterConnectionReplacesTheCurrentOne) {
  auto first = game();
  first->send(R"({"hello":"first"})" "\n");
  ASSERT_TRUE(wait_until([&] { return bridge->bridge_state() == Json("first"); }));
  auto waiting = request("get");
  std::string id = id_of(*first, "get");

  auto second = game();
  EXPECT_EQ(bridge->bridge_state(), Json("first")) << "the game info stays until the new one sends its own";
  auto to_second = request("info");
  std::string second_id = id_of(*second, "info");
  EXPECT_FALSE(first->read_line(100ms)) << "nothing more is written to a replaced connection";

  first->send(R"({"id":")" + id + R"(","response":"from the first"})" "\n");
  EXPECT_EQ(waiting.get(), Json("from the first"));
  second->send(R"({"hello":"second"})" "\n");
  ASSERT_TRUE(wait_until([&] { return bridge->bridge_state() == Json("second"); }));
  first->close();
  ASSERT_TRUE(wait_until([&] { return count(ConnectionEvent::ended) == 1; }));
  EXPECT_EQ(bridge->bridge_state(), Json("second"));
  second->send(R"({"id":")" + second_id + R"(","response":"from the second"})" "\n");
  EXPECT_EQ(to_second.get(), Json("from the second"));
}

TEST_F(Bridged, TheEndOfTheCurrentConnectionLeavesWaitingRequestsToTheirTimeOut) {
  auto peer = game();
  peer->send(R"({"hello":{"world":"Altis"}})" "\n");
  ASSERT_TRUE(wait_until([&] { return bridge->bridge_state() == j(R"({"world":"Altis"})"); }));
  auto waiting = request("save", Json::object(), 300ms);
  id_of(*peer, "save");
  peer->close();
  ASSERT_TRUE(wait_until([&] { return !bridge->bridge_state(); }));
  EXPECT_EQ(waiting.get(), eden_error_reply(kNoAnswerText));
  EXPECT_EQ(bridge->editor_request("save", Json::object(), 1h), eden_error_reply(kNotConnectedText));
}

TEST_F(Bridged, LinesOfNoKnownKindAreSkippedAndBrokenTextEndsTheConnection) {
  auto peer = game();
  peer->send("\n\r\n[1]\n{\"other\":1}\n{\"hello\":1} {\"hello\":2}\nnot json\n");
  peer->send(R"({"hello":)");
  peer->send(R"("in pieces"})" "\n");
  ASSERT_TRUE(wait_until([&] { return bridge->bridge_state() == Json("in pieces"); }));
  peer->send("{\"hello\":\"\xC3\x28\"}\n");
  ASSERT_TRUE(wait_until([&] { return count(ConnectionEvent::ended) == 1; }));
  EXPECT_EQ(bridge->bridge_state(), std::nullopt);
  EXPECT_TRUE(peer->closed_within());
}

TEST_F(Bridged, TheLastLineWithoutALineFeedCounts) {
  auto pushed = std::make_shared<std::promise<Json>>();
  auto got = pushed->get_future();
  bridge->set_review_sender([pushed](Json m) { pushed->set_value(std::move(m)); });
  auto peer = game();
  peer->send(R"({"push":"review_checks","data":{"folder":"A"}})");
  peer->close();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(got.get(), j(R"({"data":{"folder":"A"},"push":"review_checks"})"));
}

TEST_F(Bridged, PushLinesReachTheReviewSenderOnceOneIsInstalled) {
  auto peer = game();
  peer->send(R"({"push":"review_report","data":{}})" "\n");  // no sender yet: dropped
  peer->send(R"({"hello":"marker"})" "\n");
  ASSERT_TRUE(wait_until([&] { return bridge->bridge_state() == Json("marker"); }));
  auto got = std::make_shared<Events>();  // reused as a lock
  auto pushed = std::make_shared<std::vector<Json>>();
  bridge->set_review_sender([got, pushed](Json m) {
    std::lock_guard g(got->m);
    pushed->push_back(std::move(m));
  });
  peer->send(R"({"push":"review_checks","data":{"folder":"Op.Altis"},"extra":[1]})" "\n");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(got->m);
    return pushed->size() == 1;
  }));
  EXPECT_EQ(pushed->at(0), j(R"({"data":{"folder":"Op.Altis"},"extra":[1],"push":"review_checks"})"));
}

TEST_F(Bridged, AGameThatStopsReadingNeverHoldsUpTheStateOrOtherCallers) {
  bridge->stop();
  BridgeOptions o = options();
  o.write_timeout = 1h;  // only the end of the bridge frees this write
  bridge = open(o);
  auto peer = game();  // sends its token, then never reads
  std::string big(64 * 1024 * 1024, 'x');  // more than any socket buffers hold
  auto stuck = request("huge", Json(big), 1h);
  // The write has begun once bytes of it wait at the peer; making a line
  // this long takes a while on a busy machine.
  ASSERT_TRUE(wait_until([&] { return peer->unread() > 0; }, 120s));
  // It cannot finish while the peer reads nothing: the state, read on the
  // window's thread, must not wait for it.
  ASSERT_EQ(stuck.wait_for(200ms), std::future_status::timeout);
  auto state = std::async(std::launch::async, [&] { return bridge->bridge_state(); });
  ASSERT_EQ(state.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(state.get(), Json::object());
  bridge->stop();
  ASSERT_EQ(stuck.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(stuck.get(), eden_error_reply(kNotConnectedText));
}

TEST_F(Bridged, AWriteThatTimesOutEndsThatConnection) {
  bridge->stop();
  BridgeOptions o = options();
  o.write_timeout = 200ms;
  bridge = open(o);
  auto peer = game();
  std::string big(64 * 1024 * 1024, 'x');  // more than any socket buffers hold
  EXPECT_EQ(bridge->editor_request("huge", Json(big), 1h), eden_error_reply(kNotConnectedText));
  ASSERT_TRUE(wait_until([&] { return count(ConnectionEvent::ended) == 1; }));
  EXPECT_EQ(bridge->bridge_state(), std::nullopt);
  auto again = game();
  EXPECT_EQ(bridge->bridge_state(), Json::object()) << "the game reconnects as usual";
}

TEST_F(Bridged, NoSocketOfTheBridgeLeaksIntoStartedPrograms) {
  auto peer = game();
  FILE* child = ::popen("ls -l /proc/self/fd 2>/dev/null", "r");
  ASSERT_TRUE(child);
  std::string listing;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, child)) listing.append(buf, n);
  ::pclose(child);
  EXPECT_NE(listing.find("pipe:"), std::string::npos) << listing;  // the listing itself worked
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

}  // namespace
}  // namespace tavro::eden
