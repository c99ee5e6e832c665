// The control commands of the fake program, run against a fake in this
// process and real requests over loopback.
#include "tests/support/fake_service/control.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// Only API routes get the prefix; the tests fetch files under /releases by their plain path and
// without a token.
std::string api(std::string_view route) { return std::string(kApiPrefix) + std::string(route); }

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

TEST(FakeControl, MalformedCommandsAreRefusedAndChangeNothing) {
  FakeCommunity fake;
  // The lines cover words missing, words too many, text or a negative value where a number
  // belongs, a pace of 0, and an unknown command.
  for (const char* line : {"", "   ", "fail /servers", "fail /servers x", "delay /servers -5", "fail /servers 5 6",
                           "revoke now", "requests /a /b", "stall /releases/big", "stall /releases/big x",
                           "stall /releases/big 100 0", "stall /releases/big 100 x", "stall /releases/big 1 2 3",
                           "corrupt", "corrupt /a /b", "count", "count /a /b", "installer /x", "installer /x -1", "update-request t1",
                           "bogus"}) {
    // The quotes in the message make an empty or blank line visible when it is the one that fails.
    EXPECT_THAT(run_control(fake, line), StartsWith("error: ")) << '"' << line << '"';
  }
  const std::string token = fake.add_token();
  httplib::Client c("127.0.0.1", fake.port());
  // Several refused lines name /servers, so a 200 here shows that none of them left a fault on
  // that route.
  EXPECT_EQ(c.Get(api("/servers"), bearer(token))->status, 200);
}

TEST(FakeControl, InstallerServesMadeUpBytesAndGivesTheirDigest) {
  FakeCommunity fake;
  // The reply is the digest itself. Comparing it with a hash of the downloaded bytes shows that
  // both describe the same content.
  const std::string digest = run_control(fake, "installer /releases/ts.exe 300000");
  httplib::Client c("127.0.0.1", fake.port());
  auto got = c.Get("/releases/ts.exe");
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(got->body.size(), 300000u);
  // Windows executables begin with these two letters.
  EXPECT_EQ(got->body.substr(0, 2), "MZ");
  EXPECT_EQ(digest, sha256_hex(got->body));
}

TEST(FakeControl, FailAndClearChangeTheAnswersOfARoute) {
  FakeCommunity fake;
  const std::string token = fake.add_token();
  httplib::Client c("127.0.0.1", fake.port());
  ASSERT_EQ(run_control(fake, "fail /servers 503"), "ok");
  EXPECT_EQ(c.Get(api("/servers"), bearer(token))->status, 503);
  EXPECT_EQ(c.Get(api("/me"), bearer(token))->status, 200) << "other routes answer as before";
  ASSERT_EQ(run_control(fake, "clear"), "ok");
  // The same request that got 503 above must succeed again, so the fault didn't outlive the clear.
  EXPECT_EQ(c.Get(api("/servers"), bearer(token))->status, 200);
}

TEST(FakeControl, UpdateRequestAsksInTheServerList) {
  FakeCommunity fake;
  const std::string token = fake.add_token();
  httplib::Client c("127.0.0.1", fake.port());
  ASSERT_EQ(run_control(fake, "update-request 2030-01-01T10:00:00Z 1.2.0"), "ok");
  // The whole body is compared, so key order counts: the new key comes after the existing ones,
  // and the version comes before the time although the command takes the time first.
  EXPECT_EQ(c.Get(api("/servers"), bearer(token))->body,
            R"({"community":"Fake Community","servers":[],)"
            R"("update_request":{"version":"1.2.0","requested_at":"2030-01-01T10:00:00Z"}})");
}

TEST(FakeControl, ShiftDigestsListsEveryMissionWithANewDigestOnEachCall) {
  FakeCommunity fake;
  // Two missions in one session let the test compare digests within a listing as well as between
  // listings.
  fake.set_body("/sessions", R"({"timezone":"UTC","sessions":[{"id":1,"starts_at":"2026-01-01T18:00:00Z",)"
                             R"("missions":[{"filename":"a.pbo","size":1,"sha256":"aa"},)"
                             R"({"filename":"b.pbo","size":1,"sha256":"bb"}]}]})");
  const std::string token = fake.add_token();
  httplib::Client c("127.0.0.1", fake.port());
  // Every call makes a fresh GET, so two calls show whether the listing changes between requests.
  auto digests = [&] {
    auto reply = nlohmann::json::parse(c.Get(api("/sessions"), bearer(token))->body);
    std::vector<std::string> out;
    for (const auto& m : reply["sessions"][0]["missions"]) out.push_back(m["sha256"]);
    return out;
  };
  const auto before = digests();
  EXPECT_EQ(before, digests()) << "the listing stays until asked to change";
  ASSERT_EQ(run_control(fake, "shift-digests"), "ok");
  const auto first = digests();
  const auto second = digests();
  // Stops the test here if a mission is missing, since the lines below index both entries.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0], first[1]);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(first[i], before[i]);
    EXPECT_NE(first[i], second[i]) << "a new digest on every call";
  }
}

TEST(FakeControl, RevokeRefusesTheTokensHandedOutSoFar) {
  FakeCommunity fake;
  const std::string token = fake.add_token();
  httplib::Client c("127.0.0.1", fake.port());
  // The token was handed out before the command, which is what makes it one of the refused ones.
  ASSERT_EQ(run_control(fake, "revoke"), "ok");
  EXPECT_EQ(c.Get(api("/servers"), bearer(token))->status, 401);
}

TEST(FakeControl, ReleaseEndsAHeldRequest) {
  FakeCommunity fake;
  // An hour is far longer than the client's 60 second read timeout, so the reply can only arrive
  // in time if the release ends the hold.
  ASSERT_EQ(run_control(fake, "delay /info 3600000"), "ok");
  httplib::Client c("127.0.0.1", fake.port());
  c.set_read_timeout(60s);
  // The request runs on another thread because it blocks until the release that this thread sends.
  auto reply = std::async(std::launch::async, [&] { return c.Get(api("/info")); });
  while (fake.count("/info") == 0) std::this_thread::sleep_for(1ms);
  // The loop above has seen the request arrive. A release sent before that would find nothing
  // waiting to end.
  ASSERT_EQ(run_control(fake, "clear"), "ok");
  ASSERT_EQ(run_control(fake, "release"), "ok");
  auto res = reply.get();
  // A failed request gives an empty result, which must not be dereferenced for its status.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(FakeControl, StallHoldsTheRestOfABodyUntilRelease) {
  FakeCommunity fake;
  const std::string bytes(200000, 'x');
  fake.serve_file("/releases/big", bytes);
  // Lets 100 of the 200000 bytes through and holds the other 199900.
  ASSERT_EQ(run_control(fake, "stall /releases/big 100"), "ok");
  // Atomic because the download callback adds to it on another thread while this one polls it.
  std::atomic<std::size_t> received{0};
  auto reply = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", fake.port());
    // The callback counts bytes as they arrive, which a finished body couldn't show; returning
    // true keeps the download going.
    return c.Get("/releases/big", [&](const char*, std::size_t n) {
      received += n;
      return true;
    });
  });
  while (received < 100) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // room for bytes a broken stall would let through
  EXPECT_EQ(received, 100u) << "more than the stall's bytes came before the release";
  ASSERT_EQ(run_control(fake, "release"), "ok");
  auto res = reply.get();
  ASSERT_TRUE(res);
  // Adds up to the full size only if the held bytes followed after the release and none came
  // twice.
  EXPECT_EQ(received, bytes.size());
}

TEST(FakeControl, AStallWithAPaceSendsTheWholeBodySlowly) {
  FakeCommunity fake;
  const std::string bytes(3000, 'x');
  fake.serve_file("/releases/big", bytes);
  // At 10000 bytes a second a tenth is 1000 bytes. The first 1000 go out, 100 ms pass, the next
  // 1000 follow, and the last 1000 of the 3000 wait for the release.
  ASSERT_EQ(run_control(fake, "stall /releases/big 2000 10000"), "ok");
  std::atomic<std::size_t> received{0};
  // Taken before the request starts, so slow connecting can only lengthen the measured time and
  // never fails the lower bound.
  const auto start = std::chrono::steady_clock::now();
  auto reply = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", fake.port());
    return c.Get("/releases/big", [&](const char*, std::size_t n) {
      received += n;
      return true;
    });
  });
  while (received < 2000) std::this_thread::sleep_for(1ms);
  // A tenth of the pace, then a rest of 100 ms, then the next tenth.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "the first 2000 bytes came at once";
  std::this_thread::sleep_for(100ms);  // room for bytes a broken stall would let through
  EXPECT_EQ(received, 2000u) << "more than the stall's bytes came before the release";
  ASSERT_EQ(run_control(fake, "release"), "ok");
  auto res = reply.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(received, bytes.size());
}

TEST(FakeControl, CorruptChangesAFilesBytesUntilCleared) {
  FakeCommunity fake;
  const std::string token = fake.add_token();
  fake.serve_file("/mods/3/files/a.pbo", "abc");
  ASSERT_EQ(run_control(fake, "corrupt /mods/3/files/*"), "ok");
  httplib::Client c("127.0.0.1", fake.port());
  auto bad = c.Get(api("/mods/3/files/a.pbo"), bearer(token));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 200);
  // The complement works on int, so each value is cast back to char. For example, 'a' is 0x61 and
  // becomes 0x9E.
  EXPECT_EQ(bad->body, std::string({static_cast<char>(~'a'), static_cast<char>(~'b'), static_cast<char>(~'c')}));
  ASSERT_EQ(run_control(fake, "clear"), "ok");
  // The stored file was never altered: once the fault is gone the same route gives the original
  // bytes.
  EXPECT_EQ(c.Get(api("/mods/3/files/a.pbo"), bearer(token))->body, "abc");
}

TEST(FakeControl, HangUpClosesARoutesConnectionsUnansweredWhileOthersAnswer) {
  FakeCommunity fake;
  const std::string token = fake.add_token();
  ASSERT_EQ(run_control(fake, "hang-up /servers"), "ok");
  httplib::Client c("127.0.0.1", fake.port());
  auto gone = c.Get(api("/servers"), bearer(token));
  // The status in the message is read only when the check fails, which is just when a response
  // exists.
  ASSERT_FALSE(gone) << "answered " << gone->status;
  // A read error means the connection was made and then ended without a reply; a refused
  // connection would give a different error.
  EXPECT_EQ(gone.error(), httplib::Error::Read);
  // Uses the same client on purpose: after the hang-up it must be able to connect again and get an
  // answer from another route.
  auto me = c.Get(api("/me"), bearer(token));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  ASSERT_EQ(run_control(fake, "clear"), "ok");
  auto back = c.Get(api("/servers"), bearer(token));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
}

TEST(FakeControl, RequestsListsWhatCameInWithTheTokenItCarried) {
  FakeCommunity fake;
  const std::string token = fake.add_token();
  httplib::Client c("127.0.0.1", fake.port());
  // A copy with the extra header, so the later requests carry the token but no range.
  httplib::Headers ranged = bearer(token);
  ranged.emplace("Range", "bytes=5-");
  c.Get(api("/servers"), ranged);
  c.Post(api("/logout"), bearer(token), "", "application/json");
  // These two bytes can't occur in UTF-8, and the explicit length makes the string exactly two
  // bytes long.
  c.Post(api("/logs"), bearer(token), std::string("\xff\xfe", 2), "application/octet-stream");

  auto all = nlohmann::json::parse(run_control(fake, "requests"));
  // The replies above aren't looked at; what counts is that all three requests were recorded, in
  // the order they were sent.
  ASSERT_EQ(all.size(), 3u);
  auto logout = nlohmann::json::parse(run_control(fake, "requests /logout"));
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0]["method"], "POST");
  EXPECT_EQ(logout[0]["route"], "/logout");
  EXPECT_EQ(logout[0]["target"], api("/logout"));
  EXPECT_EQ(logout[0]["authorization"], "Bearer " + token);
  EXPECT_EQ(logout[0]["range"], "");
  EXPECT_EQ(all[0]["range"], "bytes=5-");
  EXPECT_EQ(all[2]["body"], "") << "a body that isn't text is left out, not the listing";
  // A route without requests gives an empty array, not an error.
  EXPECT_EQ(nlohmann::json::parse(run_control(fake, "requests /nothing")), nlohmann::json::array());
  EXPECT_EQ(run_control(fake, "count /logout"), "1");
  // The pattern matches all three routes, so the count covers every request made above.
  EXPECT_EQ(run_control(fake, "count /*"), "3");
  EXPECT_EQ(run_control(fake, "count /nothing"), "0");
}

}  // namespace
}  // namespace tavro::test
