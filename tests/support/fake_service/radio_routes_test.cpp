// The fake's radio endpoints take only clips and reports in the writers'
// exact shape.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/fake_service/fake_community.h"

namespace tavro::test {
namespace {

using std::string_literals::operator""s;

// Builds the 44-byte header and then `samples` 16-bit samples, the layout is_radio_wav checks byte
// by byte. wav(3) has 6 data bytes, so it is 50 bytes long and its RIFF size field says 42.
std::string wav(std::size_t samples) {
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  const auto data = static_cast<std::uint32_t>(samples * 2);
  // The s suffix keeps the zero bytes inside the literals; as plain C strings they would end at
  // the first \0 and shorten the header.
  return "RIFF" + u32(36 + data) + "WAVEfmt " + u32(16) + "\x01\0\x01\0"s + u32(16000) + u32(32000) + "\x02\0\x10\0"s +
         "data" + u32(data) + std::string(data, '\x07');
}

struct Radio {
  // The client needs the port of a running fake, so `fake` has to stay declared before `client`:
  // members are built in the order of their declaration.
  Radio() : client("127.0.0.1", fake.port()) {
    client.set_read_timeout(std::chrono::seconds(10));
    headers = {{"Authorization", "Bearer " + fake.add_token()}};
  }
  int post(const std::string& route, const std::string& body, const std::string& type) {
    auto res = client.Post(std::string(kApiPrefix) + route, headers, body, type);
    // No answer at all gives -1, which matches no expected status, so a failed connection fails
    // the test.
    return res ? res->status : -1;
  }
  FakeCommunity fake;
  httplib::Client client;
  httplib::Headers headers;
};

TEST(FakeRadio, TakesWellFormedClipsOnly) {
  Radio r;
  EXPECT_EQ(r.post("/radio/clips/1700000000000", wav(3), "audio/wav"), 204);
  // A negative start time and a header without samples are both still well formed.
  EXPECT_EQ(r.post("/radio/clips/-5", wav(0), "audio/wav"), 204);
  EXPECT_EQ(r.post("/radio/clips/1700000000000", wav(3), "application/octet-stream"), 415);
  EXPECT_EQ(r.post("/radio/clips/x1", wav(3), "audio/wav"), 404);
  // Of the 50 bytes 48 are left: 4 data bytes, still whole samples, while the header goes on
  // claiming 6.
  EXPECT_EQ(r.post("/radio/clips/1", wav(3).substr(0, 48), "audio/wav"), 400);  // sizes disagree
  std::string stereo = wav(4);
  // Byte 22 is the low byte of the channel count.
  stereo[22] = 2;
  EXPECT_EQ(r.post("/radio/clips/1", stereo, "audio/wav"), 400);
  // Refused posts are counted as well as accepted ones.
  EXPECT_EQ(r.fake.count("/radio/clips/*"), 6u);
}

TEST(FakeRadio, TakesTheReportRecordOnly) {
  Radio r;
  const std::string good =
      R"({"armed":true,"available":true,"error":null,"notice_seen":true,"os":"windows","plugin_connected":false,"sent":3})";
  EXPECT_EQ(r.post("/radio/report", good, "application/json"), 204);
  EXPECT_EQ(r.post("/radio/report", good, "text/plain"), 415);
  // Each text breaks one rule: a member missing, a wrong type, a negative count, one member too
  // many, "armed" standing in the place of "available", and no object at all.
  const char* bad[] = {
      R"({"armed":true,"available":true,"error":null,"notice_seen":true,"os":"windows","plugin_connected":false})",
      R"({"armed":true,"available":true,"error":1,"notice_seen":true,"os":"windows","plugin_connected":false,"sent":3})",
      R"({"armed":true,"available":true,"error":null,"notice_seen":true,"os":"windows","plugin_connected":false,"sent":-3})",
      R"({"armed":1,"available":true,"error":null,"notice_seen":true,"os":"windows","plugin_connected":false,"sent":3})",
      R"({"armed":true,"available":true,"error":null,"notice_seen":true,"os":"windows","plugin_connected":false,"sent":3,"x":0})",
      R"({"armed":true,"armed":true,"error":null,"notice_seen":true,"os":"windows","plugin_connected":false,"sent":3})",
      "[]",
  };
  for (const char* body : bad) EXPECT_EQ(r.post("/radio/report", body, "application/json"), 400) << body;
}

}  // namespace
}  // namespace tavro::test
