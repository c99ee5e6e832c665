/*
 * Checks the calls a script can make, from cutting and copying answers up to whole conversations
 * with a launcher played by a loopback listener. The chunk and buffer tests call the free
 * functions directly. The fixture tests build an Extension on a settable bridge value and a
 * controlled pause, wait until "status" or "poll" shows what the connection thread has done, and
 * then compare the lines on the wire.
 */
#include "eden_extension/src/extension.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/text/text.h"
#include "eden_extension/src/game_buffer.h"
#include "eden_extension/test/test_peer.h"

namespace tavro::eden {
namespace {

using test::TestListener;
using test::TestPause;
using test::wait_until;

// Keeps one pending text across the calls, as the extension does, and polls a fixed number of
// times so that the empty answers after the last piece can be checked too.
std::vector<std::string> polls(std::deque<std::string> queue, std::size_t limit, int count) {
  std::string pending;
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(next_poll_chunk(pending, queue, limit));
  return out;
}

TEST(NextPollChunk, HandsOutRequestsInMarkedPieces) {
  using V = std::vector<std::string>;
  // Buffer of 10 bytes: pieces of 8.
  EXPECT_EQ(polls({"0123456789abcdef"}, 10, 3), (V{"+01234567", "=89abcdef", ""}));
  // Exactly 8 bytes fill a piece and still count as the last one, so there is no "+" answer
  // followed by an empty "=".
  EXPECT_EQ(polls({"01234567"}, 10, 2), (V{"=01234567", ""}));
  EXPECT_EQ(polls({}, 10, 3), (V{"", "", ""}));
  // Buffer of 6 bytes: pieces of 4; the cut moves back before a character.
  EXPECT_EQ(polls({"abc\xE2\x82\xAC" "de"}, 6, 4), (V{"+abc", "+\xE2\x82\xAC" "d", "=e", ""}));
  // A text never shares an answer with the next one.
  EXPECT_EQ(polls({"abc", "defghijkl", "x"}, 10, 5), (V{"=abc", "+defghijk", "=l", "=x", ""}));
  // The smallest buffers still make pieces of one byte.
  EXPECT_EQ(polls({"ab"}, 1, 3), (V{"+a", "=b", ""}));
  // Limit 3 leaves 3 - 2 = 1 byte for text, the same piece size that limit 1 gets from the lower
  // bound; limit 4 is the first to give 2.
  EXPECT_EQ(polls({"ab"}, 3, 3), (V{"+a", "=b", ""}));
  EXPECT_EQ(polls({"abc"}, 4, 3), (V{"+ab", "=c", ""}));
}

TEST(NextPollChunk, PiecesFitTheBufferAndJoinBackIntoTheText) {
  std::string text;
  // Mixes characters of one, two, three and four bytes, so that over the range of limits the cuts
  // fall at many different places inside them.
  for (int i = 0; i < 40; ++i) text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"[],";
  // Limit 6 gives pieces of up to 4 bytes, enough for the longest UTF-8 character.
  for (std::size_t limit = 6; limit <= 64; ++limit) {
    std::deque<std::string> queue{text};
    std::string pending, joined;
    for (;;) {
      std::string answer = next_poll_chunk(pending, queue, limit);
      ASSERT_FALSE(answer.empty()) << limit;
      // The answer with its mark must leave one byte for the NUL that write_answer adds.
      ASSERT_LE(answer.size(), limit - 1) << limit;
      ASSERT_TRUE(text::is_utf8(answer)) << limit;
      joined += answer.substr(1);
      if (answer[0] == '=') break;
      ASSERT_EQ(answer[0], '+');
    }
    EXPECT_EQ(joined, text) << limit;
    EXPECT_EQ(next_poll_chunk(pending, queue, limit), "");
  }
}

TEST(WriteAnswer, CopiesWhatFitsWithoutCuttingACharacter) {
  // `written` includes the closing NUL, which is why the texts are built with explicit lengths; it
  // is empty where nothing at all may be written.
  struct Case { std::string answer; int size; std::string written; };
  const Case cases[] = {
      {"status", 64, std::string("status\0", 7)},
      {"hello", 5, std::string("hell\0", 5)},
      {"hello", 2, std::string("h\0", 2)},
      {"hello", 1, std::string("\0", 1)},
      {"hello", 0, ""},
      {"hello", -4, ""},
      {"ab\xE2\x82\xAC", 5, std::string("ab\0", 3)},   // the euro sign would be cut
      {"ab\xE2\x82\xAC", 6, std::string("ab\xE2\x82\xAC\0", 6)},
      {"\xE2\x82\xAC", 3, std::string("\0", 1)},
      {"", 8, std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    // The filler shows where writing stopped: bytes after the NUL must still be '#', so a write
    // past the given size fails the comparison.
    std::string buf(16, '#');
    write_answer(buf.data(), c.size, c.answer);
    std::string expected = c.written + std::string(16 - c.written.size(), '#');
    EXPECT_EQ(buf, expected) << c.answer << " into " << c.size;
  }
  write_answer(nullptr, 64, "ignored");  // a null buffer is not touched
}

TEST(WriteAnswer, LimitIsTheBufferSizeButAtLeastOne) {
  EXPECT_EQ(answer_limit(-5), 1u);
  EXPECT_EQ(answer_limit(0), 1u);
  EXPECT_EQ(answer_limit(1), 1u);
  EXPECT_EQ(answer_limit(2), 2u);
  EXPECT_EQ(answer_limit(10240), 10240u);
}

TEST(NotJsonAnswer, NamesTheReadersComplaint) {
  auto empty = read_bridge_json("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(bridge_line(not_json_answer(empty.error())),
            R"({"error":"the editor sent an answer that isn't JSON: EOF while parsing a value at line 1 column 0","ok":false})"
            "\n");
}

// An extension whose TAVRO_EDEN the test sets, and whose connection loop the
// test can end.
class ExtensionTest : public ::testing::Test {
 protected:
  // The loop's thread is detached, so there is nothing to join; stopping the pause is what tells
  // the loop to end.
  ~ExtensionTest() override {
    pause_.stop();
    listener_.close();
  }

  // The bridge value counts its reads, which lets a test tell which calls look at the variable.
  // The function captures the fixture, so an Extension made here must not be used after it.
  Extension make() {
    return Extension(Surroundings{[this] {
                                    ++env_reads_;
                                    std::lock_guard l(env_lock_);
                                    return env_;
                                  },
                                  pause_.hook()});
  }
  void set_env(std::optional<std::string> v) {
    std::lock_guard l(env_lock_);
    env_ = std::move(v);
  }
  std::string address() const { return std::to_string(listener_.port()) + ":tok"; }

  // The default limit is large enough that tests not concerned with pieces get a whole request in
  // one poll.
  static std::string call(Extension& e, std::string_view name, std::vector<std::string> args = {},
                          std::size_t limit = 10240) {
    return e.dispatch_call(name, args, limit);
  }

  TestListener listener_;
  TestPause pause_;
  std::mutex env_lock_;
  std::optional<std::string> env_;
  std::atomic<int> env_reads_{0};
};

// env_ stays empty, so no loop is started. "hello" and "result" still answer "ok", which therefore
// says nothing about delivery.
TEST_F(ExtensionTest, AnswersTheCallTableWithoutABridge) {
  Extension e = make();
  EXPECT_EQ(call(e, "version"), "0.1.0");
  EXPECT_EQ(call(e, "status"), "off");
  EXPECT_EQ(call(e, "poll"), "");
  EXPECT_EQ(call(e, "poll"), "");
  EXPECT_EQ(call(e, "hello", {R"("{""a"":1}")"}), "ok");
  EXPECT_EQ(call(e, "result", {"\"l1\"", "\"{}\""}), "ok");
  // Names match byte for byte: another case, a trailing space or a longer word counts as unknown
  // and answers nothing.
  for (const char* other : {"Status", "POLL", "versions", "", "hello ", "Version"})
    EXPECT_EQ(call(e, other), "") << other;
}

TEST_F(ExtensionTest, LooksAtTheAddressOnceButAtThePresenceOfTheVariableOnEveryStatus) {
  // A value that is present but not a usable address: the loop never starts, yet "status" must not
  // say "off".
  set_env("abc");
  Extension e = make();
  EXPECT_EQ(call(e, "version"), "0.1.0");
  EXPECT_EQ(env_reads_, 1);
  set_env(address());
  EXPECT_EQ(call(e, "poll"), "");
  EXPECT_EQ(env_reads_, 1) << "the first call's verdict stands";
  EXPECT_EQ(call(e, "status"), "waiting");
  EXPECT_EQ(call(e, "status"), "waiting");
  // One read by the first call and one by each of the two "status" calls; "poll" adds none.
  EXPECT_EQ(env_reads_, 3);
  set_env(std::nullopt);
  EXPECT_EQ(call(e, "status"), "off");
}

TEST_F(ExtensionTest, FirstCallOfAnyNameConnectsAndStatusFollowsTheConnection) {
  set_env(address());
  Extension e = make();
  // The loop is started before the name is compared, so even an unknown name connects.
  EXPECT_EQ(call(e, "no such function"), "");
  auto launcher = listener_.accept_client("tok");
  ASSERT_TRUE(launcher);
  ASSERT_TRUE(wait_until([&] { return call(e, "status") == "connected"; }));
  launcher->close();
  ASSERT_TRUE(pause_.wait_for_pauses(1));
  EXPECT_EQ(call(e, "status"), "waiting");
  pause_.release();
  auto again = listener_.accept_client("tok");
  ASSERT_TRUE(again);
  EXPECT_TRUE(wait_until([&] { return call(e, "status") == "connected"; }));
}

TEST_F(ExtensionTest, SendsHelloAndResultLinesWithSortedKeys) {
  set_env(address());
  Extension e = make();
  call(e, "version");
  auto launcher = listener_.accept_client("tok");
  ASSERT_TRUE(launcher);
  ASSERT_TRUE(wait_until([&] { return call(e, "status") == "connected"; }));

  EXPECT_EQ(call(e, "hello"), "ok");                 // no argument: nothing sent
  EXPECT_EQ(call(e, "hello", {"\"not json\""}), "ok");  // not JSON: nothing sent
  // The spaces lie outside the script quotes and the inner quotes are doubled; both must be gone
  // before the text is read as JSON. The line below also proves that the two calls above sent
  // nothing, since it is the first to arrive.
  EXPECT_EQ(call(e, "hello", {R"( "{""world"":""Altis"",""mission"":""m"",""path"":""C:\\x""}" )"}), "ok");
  EXPECT_EQ(launcher->read_line(), R"({"hello":{"mission":"m","path":"C:\\x","world":"Altis"}})");

  EXPECT_EQ(call(e, "result", {"\"l7\"", R"("{""ok"":true,""data"":{""b"":1,""a"":[null, 2.5]}}")"}), "ok");
  EXPECT_EQ(launcher->read_line(), R"({"id":"l7","response":{"data":{"a":[null,2.5],"b":1},"ok":true}})");

  // A repeated key keeps its last value, so only 2 goes out.
  EXPECT_EQ(call(e, "result", {"\"l8\"", R"("{""k"":1,""k"":2}")"}), "ok");
  EXPECT_EQ(launcher->read_line(), R"({"id":"l8","response":{"k":2}})");

  // A missing argument is taken as empty text, which is not JSON, so the launcher gets an error
  // under the right id instead of silence.
  EXPECT_EQ(call(e, "result", {"\"l9\""}), "ok");
  EXPECT_EQ(launcher->read_line(),
            R"({"id":"l9","response":{"error":"the editor sent an answer that isn't JSON: EOF while parsing a value at line 1 column 0","ok":false}})");

  EXPECT_EQ(call(e, "result", {"\"l10\"", "\"[1,\""}), "ok");
  EXPECT_EQ(launcher->read_line(),
            R"({"id":"l10","response":{"error":"the editor sent an answer that isn't JSON: EOF while parsing a value at line 1 column 3","ok":false}})");

  // With no arguments at all the id is empty too, and the line is still sent.
  EXPECT_EQ(call(e, "result", {}), "ok");
  EXPECT_EQ(launcher->read_line(),
            R"({"id":"","response":{"error":"the editor sent an answer that isn't JSON: EOF while parsing a value at line 1 column 0","ok":false}})");
}

// Breaks the connection in the middle of a request and follows one text across the gap. The
// pending piece and the queue must carry on where they were, while lines sent in the gap are lost.
TEST_F(ExtensionTest, QueueAndPendingSurviveAReconnect) {
  set_env(address());
  Extension e = make();
  call(e, "version");
  auto first = listener_.accept_client("tok");
  ASSERT_TRUE(first);
  first->write(R"({"args":{"text":"0123456789"},"cmd":"set","id":"l2"})" "\n"
               R"({"cmd":"info","id":"l3"})" "\n");
  std::string joined, piece;
  // The request arrives on the connection thread, so early polls may be empty. A limit of 10 then
  // gives the mark and 8 bytes of text.
  ASSERT_TRUE(wait_until([&] { return !(piece = call(e, "poll", {}, 10)).empty(); }));
  EXPECT_EQ(piece, R"(+["l2","s)");
  joined += piece.substr(1);
  first->close();
  ASSERT_TRUE(pause_.wait_for_pauses(1));

  // Between connections the request is still handed out; answers are dropped.
  piece = call(e, "poll", {}, 10);
  EXPECT_EQ(piece, R"(+et",[["t)");
  joined += piece.substr(1);
  // Answers "ok" although there is no connection to write to; the last check of this test shows
  // that the line never arrives.
  EXPECT_EQ(call(e, "result", {"\"l2\"", "\"{}\""}), "ok");
  EXPECT_EQ(call(e, "hello", {"\"{}\""}), "ok");

  pause_.release();
  auto second = listener_.accept_client("tok");
  ASSERT_TRUE(second);
  ASSERT_TRUE(wait_until([&] { return call(e, "status") == "connected"; }));
  // An empty answer here would mean the rest of l2 was lost with the first connection.
  do {
    piece = call(e, "poll", {}, 10);
    ASSERT_FALSE(piece.empty());
    joined += piece.substr(1);
  } while (piece[0] == '+');
  EXPECT_EQ(joined, R"(["l2","set",[["text","0123456789"]]])");
  // The second request also came over the first connection, and at 64 bytes it fits into a single
  // "=" answer.
  EXPECT_EQ(call(e, "poll", {}, 64), R"(=["l3","info",""])");
  EXPECT_EQ(call(e, "poll", {}, 64), "");
  EXPECT_EQ(call(e, "result", {"\"l3\"", "\"1\""}), "ok");
  EXPECT_EQ(second->read_line(), R"({"id":"l3","response":1})") << "nothing of the gap is replayed";
}

}  // namespace
}  // namespace tavro::eden
