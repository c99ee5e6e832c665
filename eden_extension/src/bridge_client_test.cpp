/*
 * Runs connection_loop on a real thread against a loopback listener and checks both the bytes on
 * the wire and the shared state. The fixture's helpers read that state under its lock, since the
 * loop changes it from its own thread. Tests keep in step through pause_: a counted pause means
 * the attempt is over and its connection cleared, and release() lets the next attempt begin.
 */
#include "eden_extension/src/bridge_client.h"

#include <gtest/gtest.h>

#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "eden_extension/test/test_peer.h"

namespace tavro::eden {
namespace {

using test::TestConnection;
using test::TestListener;
using test::TestPause;
using test::wait_until;

class BridgeClientTest : public ::testing::Test {
 protected:
  // The pause has to be stopped before the join: the loop ends only when its pause answers false,
  // so joining first would wait on a loop that nobody ends.
  ~BridgeClientTest() override {
    pause_.stop();
    listener_.close();
    if (loop_.joinable()) loop_.join();
  }

  void start(std::string token = "tok") {
    loop_ = std::thread(connection_loop, state_, BridgeAddress{listener_.port(), std::move(token)},
                        pause_.hook());
  }
  bool connected() {
    std::lock_guard l(state_->lock);
    return state_->connected;
  }
  std::deque<std::string> queue() {
    std::lock_guard l(state_->lock);
    return state_->queue;
  }
  // The connection once the client has published it.
  std::optional<TestConnection> accept_connected() {
    // Accepting is not enough, because the client marks itself connected on its own thread. A
    // send_line made before that flag is set would be dropped, so tests that send wait for it
    // here.
    auto c = listener_.accept_client("tok");
    if (!c || !wait_until([&] { return connected(); })) return std::nullopt;
    return c;
  }

  std::shared_ptr<ExtensionState> state_ = std::make_shared<ExtensionState>();
  TestListener listener_;
  TestPause pause_;
  std::thread loop_;
};

TEST_F(BridgeClientTest, OpensEveryConnectionWithItsTokenLine) {
  start(R"(a"b\c:d)");
  auto c = listener_.accept();
  ASSERT_TRUE(c);
  // The token holds a quote, a backslash and a colon. The first two must arrive escaped, the colon
  // as it is.
  EXPECT_EQ(c->read_line(), R"({"token":"a\"b\\c:d","version":"0.1.0"})");
  ASSERT_TRUE(wait_until([&] { return connected(); }));
  c->close();
  // The loop clears the connection before it pauses, so after one counted pause the flag must
  // already be down.
  ASSERT_TRUE(pause_.wait_for_pauses(1));
  EXPECT_FALSE(connected());
  pause_.release();
  auto again = listener_.accept();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_line(), R"({"token":"a\"b\\c:d","version":"0.1.0"})");
}

TEST_F(BridgeClientTest, QueuesRequestsAndIgnoresEverythingElse) {
  start();
  auto c = accept_connected();
  ASSERT_TRUE(c);
  std::string big(100000, 'x');
  // The enclosing object counts as a level: 126 arrays inside it make 127, the deepest the reader
  // takes, while 127 arrays make 128 and the line is ignored.
  std::string deep_ok = R"({"cmd":"d","id":"l6","args":)" + std::string(126, '[') + std::string(126, ']') + "}";
  std::string too_deep = R"({"cmd":"d","id":"l7","args":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // Two values on one line lose both l8 and l9. The final line has no line feed and is ended only
  // by the close, yet l5 is still expected in the queue.
  c->write(R"({"cmd":"info","id":"l1"})" "\r\n"
           "  " R"({"args":[1,true],"cmd":"a","id":"l2"})" " \t\n"
           "[1,2]\n"
           "42\n"
           R"({"cmd":"x","id":7})" "\n"
           R"({"cmd":"x"})" "\n"
           "\n"
           "\r\n"
           "not json\n"
           R"({"cmd":"x","id":"l8"} {"cmd":"y","id":"l9"})" "\n" +
           std::string(R"({"args":")") + big + R"(","cmd":"big","id":"l3"})" "\n" +
           deep_ok + "\n" + too_deep + "\n" +
           R"({"cmd":"last","id":"l5"})");
  c->close();
  ASSERT_TRUE(pause_.wait_for_pauses(1));
  std::string deep_sqf = std::string(126, '[') + std::string(126, ']');
  EXPECT_EQ(queue(), (std::deque<std::string>{
                         R"(["l1","info",""])",
                         R"(["l2","a",[1,true]])",
                         R"(["l3","big",")" + big + R"("])",
                         R"(["l6","d",)" + deep_sqf + "]",
                         R"(["l5","last",""])",
                     }));
}

TEST_F(BridgeClientTest, EndsTheConnectionOnALineThatIsNotUtf8) {
  start();
  auto c = accept_connected();
  ASSERT_TRUE(c);
  // The byte FF cannot occur in UTF-8. What came before it stays queued, but l3 is lost although
  // it is well formed, because reading stops at the bad line.
  c->write(R"({"cmd":"a","id":"l1"})" "\n" "{\"cmd\":\"\xFF\",\"id\":\"l2\"}\n" R"({"cmd":"b","id":"l3"})" "\n");
  EXPECT_TRUE(c->peer_closed());
  ASSERT_TRUE(pause_.wait_for_pauses(1));
  EXPECT_FALSE(connected());
  EXPECT_EQ(queue(), std::deque<std::string>{R"(["l1","a",""])"});
  pause_.release();
  EXPECT_TRUE(accept_connected()) << "a new connection with a fresh opening line";
}

TEST_F(BridgeClientTest, KeepsTryingWhileNothingListens) {
  // With the port closed before the loop starts, the attempts fail to connect, and each must still
  // reach the pause instead of ending the loop.
  listener_.close();
  start();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(pause_.wait_for_pauses(attempt));
    EXPECT_FALSE(connected());
    pause_.release();
  }
}

TEST_F(BridgeClientTest, SendLineWritesOnlyWhileConnected) {
  send_line(*state_, Json{{"hello", 1}});  // before any connection: dropped
  start();
  auto c = accept_connected();
  ASSERT_TRUE(c);
  send_line(*state_, Json{{"hello", 2}});
  // Reading 2 as the first line shows that 1 was dropped, not kept for later; 4 shows the same for
  // 3 below.
  EXPECT_EQ(c->read_line(), R"({"hello":2})");
  c->close();
  ASSERT_TRUE(pause_.wait_for_pauses(1));
  send_line(*state_, Json{{"hello", 3}});  // between connections: dropped
  pause_.release();
  auto next = accept_connected();
  ASSERT_TRUE(next);
  send_line(*state_, Json{{"hello", 4}});
  EXPECT_EQ(next->read_line(), R"({"hello":4})");
}

TEST_F(BridgeClientTest, AFailedWriteEndsOnlyTheSendingSide) {
  start();
  auto c = accept_connected();
  ASSERT_TRUE(c);
  {
    // Shutting the socket's sending direction makes the next write fail.
    std::lock_guard l(state_->lock);
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(state_->writer.native()), SD_SEND);
#else
    ::shutdown(state_->writer.native(), SHUT_WR);
#endif
  }
  send_line(*state_, Json{{"hello", 1}});
  EXPECT_FALSE(connected());
  {
    // The guard sits in its own block because connected() and queue() below lock the same
    // non-recursive mutex.
    std::lock_guard l(state_->lock);
    EXPECT_FALSE(state_->writer.is_open());
  }
  c->write(R"({"cmd":"still","id":"l1"})" "\n");
  ASSERT_TRUE(wait_until([&] { return queue().size() == 1; })) << "requests are still read";
  EXPECT_FALSE(connected());
}

}  // namespace
}  // namespace tavro::eden
