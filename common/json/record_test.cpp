#include "common/json/record.h"

#include <gtest/gtest.h>

namespace tavro::json {
namespace {

struct Inner {
  std::string version;
  std::string requested_at;
};
constexpr auto json_fields(const Inner*) {
  return fields(required("version", &Inner::version), required("requested_at", &Inner::requested_at));
}

struct Rec {
  std::int64_t id = 0;
  std::string name;
  std::uint16_t port = 0;
  std::string hostname;
  bool flag = true;
  std::optional<std::uint32_t> slots;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, std::uint8_t> counts;
  std::optional<Inner> request;
  std::optional<std::string> label;
  std::optional<Inner> nested;
};
constexpr auto json_fields(const Rec*) {
  return fields(required("id", &Rec::id), required("name", &Rec::name), defaulted("port", &Rec::port),
                defaulted("hostname", &Rec::hostname), defaulted("flag", &Rec::flag),
                defaulted("slots", &Rec::slots), defaulted("note", &Rec::note),
                defaulted("tags", &Rec::tags), defaulted("counts", &Rec::counts),
                lenient("request", &Rec::request), lenient("label", &Rec::label),
                defaulted("nested", &Rec::nested));
}

Result<Rec> read_rec(const std::string& members) {
  return from_text<Rec>(R"({"id":1,"name":"n")" + members + "}");
}

TEST(JsonRecord, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
  auto r = from_text<Rec>(R"({"zzz":{"deep":[1,{"x":1,"x":2}]},"name":"a","id":-5,"port":2302})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->id, -5);
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->port, 2302);
  EXPECT_TRUE(r->flag) << "a missing defaulted key keeps the record's default";
  EXPECT_EQ(r->hostname, "");
}

TEST(JsonRecord, StrictReadingRules) {
  struct Case { std::string members; bool ok; std::string error_part; };
  const Case cases[] = {
      {R"(,"port":65535)", true, ""},
      {R"(,"port":65536)", false, "invalid value: integer `65536`, expected u16"},
      {R"(,"port":-1)", false, "expected u16"},
      {R"(,"port":12.0)", false, "invalid type: floating point `12.0`, expected u16"},
      {R"(,"port":1e2)", false, "invalid type: floating point `1e2`, expected u16"},
      {R"(,"port":"80")", false, "invalid type: string \"80\", expected u16"},
      {R"(,"port":null)", false, "invalid type: null, expected u16"},
      {R"(,"hostname":null)", false, "invalid type: null, expected a string"},
      {R"(,"flag":0)", false, "expected a boolean"},
      {R"(,"slots":null)", true, ""},
      {R"(,"slots":4294967296)", false, "expected u32"},
      {R"(,"name":"again")", false, "duplicate field `name`"},
      {R"(,"other":1,"other":2)", false, "duplicate field `other`"},
      {R"(,"tags":["a",1])", false, "expected a string"},
      {R"(,"tags":null)", false, "expected a sequence"},
      {R"(,"counts":{"a":1,"a":300})", false, "expected u8"},
      {R"(,"nested":{"version":"1"})", false, "missing field `requested_at`"},
  };
  for (const auto& c : cases) {
    auto r = read_rec(c.members);
    EXPECT_EQ(r.ok(), c.ok) << c.members;
    if (!c.ok && !r.ok()) {
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos)
          << c.members << " -> " << r.error().message();
    }
  }
}

TEST(JsonRecord, NullForARequiredMemberFails) {
  auto r = from_text<Rec>(R"({"id":null,"name":"n"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid type: null, expected i64 at line 1 column 10");
}

TEST(JsonRecord, IntegerWidthsAtTheirLimits) {
  EXPECT_EQ(from_text<Rec>(R"({"id":-9223372036854775808,"name":""})")->id, INT64_MIN);
  EXPECT_EQ(from_text<Rec>(R"({"id":9223372036854775807,"name":""})")->id, INT64_MAX);
  EXPECT_FALSE(from_text<Rec>(R"({"id":9223372036854775808,"name":""})").ok());
  EXPECT_FALSE(from_text<Rec>(R"({"id":-9223372036854775809,"name":""})").ok());
  EXPECT_FALSE(from_text<Rec>(R"({"id":99999999999999999999999,"name":""})").ok());
}

TEST(JsonRecord, MissingRequiredKeyNamesItWithThePosition) {
  auto r = from_text<Rec>("{\n\"id\": 1\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "missing field `name` at line 3 column 1");
  auto d = from_text<Rec>(R"({"id":1,"name":"a","id":2})");
  EXPECT_EQ(d.error().message(), "duplicate field `id` at line 1 column 23");
}

TEST(JsonRecord, AFaultNamesAHugeKeyOrValueOnlyByItsBeginning) {
  // A reply can hold a key or a string of megabytes; the message stays short
  // and still says where the fault is.
  std::string key(1 << 20, 'k');
  std::string value(1 << 20, 'v');
  std::string number = "1." + std::string(1 << 20, '5');
  const std::string texts[] = {
      "{\"id\":1,\"name\":\"n\",\"" + key + "\":1,\"" + key + "\":2}",
      "{\"id\":1,\"name\":\"" + value + "\",\"port\":\"" + value + "\"}",
      "{\"id\":" + number + ",\"name\":\"n\"}",
  };
  for (const auto& text : texts) {
    auto r = from_text<Rec>(text);
    ASSERT_FALSE(r.ok());
    EXPECT_LT(r.error().message().size(), 400u) << r.error().message().substr(0, 80);
    EXPECT_NE(r.error().message().find(" at line 1 column "), std::string::npos) << r.error().message().substr(0, 80);
  }
}

TEST(JsonRecord, RepeatedKeyInAFreeFormMapKeepsTheLastValue) {
  auto r = read_rec(R"(,"counts":{"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->counts.at("a"), 3);
  EXPECT_EQ(r->counts.at("b"), 2);
}

TEST(JsonRecord, LenientMembersAreAbsentWhenTheyDoNotConvert) {
  struct Case { std::string members; bool request; bool label; };
  const Case cases[] = {
      {R"(,"request":{"version":"2","requested_at":"t","x":1},"label":"")", true, true},
      {R"(,"request":"2","label":42)", false, false},
      {R"(,"request":{"version":"2"},"label":null)", false, false},
      {R"(,"request":{"version":2,"requested_at":"t"},"label":["x"])", false, false},
      {R"(,"request":{"version":"2","version":"3","requested_at":"t"})", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto r = read_rec(c.members);
    ASSERT_TRUE(r.ok()) << c.members << ": " << r.error().to_string();
    EXPECT_EQ(r->request.has_value(), c.request) << c.members;
    EXPECT_EQ(r->label.has_value(), c.label) << c.members;
  }
  EXPECT_FALSE(read_rec(R"(,"label":[)").ok()) << "malformed JSON still fails the whole read";
}

TEST(JsonRecord, WritesEveryMemberInDeclarationOrder) {
  Rec r;
  r.id = 7;
  r.name = "x";
  r.counts = {{"b", 2}, {"a", 1}};
  auto text = to_compact(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":7,"name":"x","port":0,"hostname":"","flag":true,"slots":null,"note":null,)"
            R"("tags":[],"counts":{"a":1,"b":2},"request":null,"label":null,"nested":null})");
}

TEST(JsonRecord, PrettyFormIndentsByTwoSpaces) {
  Inner i{"1", "t\\x"};
  EXPECT_EQ(*to_pretty(i), "{\n  \"version\": \"1\",\n  \"requested_at\": \"t\\\\x\"\n}");
}

TEST(JsonRecord, WritingInvalidUtf8Fails) {
  Inner i{"\xFF", ""};
  EXPECT_FALSE(to_compact(i).ok());
}

TEST(JsonRecord, RoundTrip) {
  auto r = read_rec(R"(,"port":1,"slots":3,"note":"n","tags":["t"],"counts":{"k":9},)"
                    R"("request":{"version":"2","requested_at":"t"},"label":"l","nested":{"version":"a","requested_at":"b"})");
  ASSERT_TRUE(r.ok());
  auto again = from_text<Rec>(*to_compact(*r));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*to_compact(*again), *to_compact(*r));
}

TEST(JsonRecord, FreeFormValuesAreWrittenWithSortedKeys) {
  auto v = parse(R"({"b":1,"a":{"d":[true,null],"c":"x"},"b":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*dump_compact(free_form(*v)), R"({"a":{"c":"x","d":[true,null]},"b":2})");
}

}  // namespace
}  // namespace tavro::json
