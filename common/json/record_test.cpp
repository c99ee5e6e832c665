/*
 * Exercises the conversion between JSON text and C++ structs in both directions, using structs
 * that describe their keys in a json_fields overload. The early tests feed literal documents to
 * from_text and pin down the accepted values and the error messages with their positions. Later
 * ones compare two routes that must agree: decoding straight from a Reader against parsing to a
 * Value and reading that, and writing text directly against dumping a Value. The tests share no
 * mutable state, so their order does not matter.
 */
#include "common/json/record.h"

#include <gtest/gtest.h>

#include <random>

namespace tavro::json {
namespace {

using namespace std::string_literals;

// Both members are required, so leaving one out is the shortest way to make a nested record fail
// to convert.
struct Inner {
  std::string version;
  std::string requested_at;
};
// The unnamed pointer only selects the overload by type and is not read. The order of the entries
// is also the order in which the keys are written.
constexpr auto json_fields(const Inner*) {
  return fields(required("version", &Inner::version), required("requested_at", &Inner::requested_at));
}

// The integer members differ in width and sign, so each range check has its own limit to hit.
// `request` and `nested` share a type but follow different rules in json_fields, which shows that
// the rule belongs to the entry and not to the type.
struct Rec {
  std::int64_t id = 0;
  std::string name;
  std::uint16_t port = 0;
  std::string hostname;
  // Starts as true so that a missing key can be told apart from a member reset to false.
  bool flag = true;
  std::optional<std::uint32_t> slots;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, std::uint8_t> counts;
  std::optional<Inner> request;
  std::optional<std::string> label;
  std::optional<Inner> nested;
};
// The tests below hold these rules: a missing `required` key fails the read; a missing `defaulted`
// key leaves the member's initializer, but a present value of the wrong type still fails; a
// `lenient` value that does not convert leaves the optional empty and the read succeeds.
constexpr auto json_fields(const Rec*) {
  return fields(required("id", &Rec::id), required("name", &Rec::name), defaulted("port", &Rec::port),
                defaulted("hostname", &Rec::hostname), defaulted("flag", &Rec::flag),
                defaulted("slots", &Rec::slots), defaulted("note", &Rec::note),
                defaulted("tags", &Rec::tags), defaulted("counts", &Rec::counts),
                lenient("request", &Rec::request), lenient("label", &Rec::label),
                defaulted("nested", &Rec::nested));
}

// The object is left open after `name`, so `members` must be empty or start with a comma:
// `,"port":1` gives {"id":1,"name":"n","port":1}. Since `id` and `name` are already there, passing
// either again makes a duplicate.
Result<Rec> read_rec(const std::string& members) {
  return from_text<Rec>(R"({"id":1,"name":"n")" + members + "}");
}

TEST(JsonRecord, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
  // The unknown key's value holds `x` twice at a deeper level. That is accepted, while a repeated
  // key of the record itself is refused even when it is unknown, as the `other` row of
  // StrictReadingRules shows.
  auto r = from_text<Rec>(R"({"zzz":{"deep":[1,{"x":1,"x":2}]},"name":"a","id":-5,"port":2302})");
  // The text after << is built only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->id, -5);
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->port, 2302);
  EXPECT_TRUE(r->flag) << "a missing defaulted key keeps the record's default";
  EXPECT_EQ(r->hostname, "");
}

// Each row adds one detail to a valid record. The limits are tried at the edge: 65535 fits u16 and
// 65536 does not, and 4294967296 is one above the u32 maximum. A point or an exponent makes a
// number floating, so 12.0 and 1e2 are refused although they are whole. Null suits `slots`, an
// optional, but not a plain string or vector.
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
    // A row with the wrong outcome has already been reported above; the message is looked at only
    // when there is an error to ask for.
    if (!c.ok && !r.ok()) {
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos)
          << c.members << " -> " << r.error().message();
    }
  }
}

TEST(JsonRecord, NullForARequiredMemberFails) {
  auto r = from_text<Rec>(R"({"id":null,"name":"n"})");
  ASSERT_FALSE(r.ok());
  // The column is that of the last character of the offending value: `{"id":` takes six columns
  // and null ends at the tenth.
  EXPECT_EQ(r.error().message(), "invalid type: null, expected i64 at line 1 column 10");
}

// 9223372036854775808 is accepted with a minus sign and refused without one, so the sign must take
// part in the range check. The last number does not even fit 64 unsigned bits and must be refused
// as well, not wrapped.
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
  // A duplicate is reported at the end of the second key, not at its value: the closing quote of
  // the second "id" is column 23.
  auto d = from_text<Rec>(R"({"id":1,"name":"a","id":2})");
  EXPECT_EQ(d.error().message(), "duplicate field `id` at line 1 column 23");
}

TEST(JsonRecord, AFaultNamesAHugeKeyOrValueOnlyByItsBeginning) {
  // A reply can hold a key or a string of megabytes; the message stays short
  // and still says where the fault is.
  std::string key(1 << 20, 'k');
  std::string value(1 << 20, 'v');
  std::string number = "1." + std::string(1 << 20, '5');
  // One text for each way a long piece can enter a message: a repeated key, a string where a
  // number belongs, and a floating number where an integer belongs.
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

// The keys of a map are data, so a repeat overwrites instead of failing as it does for a record's
// own keys.
TEST(JsonRecord, RepeatedKeyInAFreeFormMapKeepsTheLastValue) {
  auto r = read_rec(R"(,"counts":{"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->counts.at("a"), 3);
  EXPECT_EQ(r->counts.at("b"), 2);
}

// The rows of `request` cover a wrong type, a missing key, a wrong inner type and a repeated inner
// key. The first row also shows that an unknown inner key is no reason to drop the value, and that
// an empty label counts as present.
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
  // The text becomes `"label":[}`, where the end of the value cannot be found, so there is nothing
  // to skip over and leniency cannot apply.
  EXPECT_FALSE(read_rec(R"(,"label":[)").ok()) << "malformed JSON still fails the whole read";
}

TEST(JsonRecord, WritesEveryMemberInDeclarationOrder) {
  Rec r;
  r.id = 7;
  r.name = "x";
  // Inserted out of order on purpose: std::map sorts its keys, so `a` comes first in the expected
  // text.
  r.counts = {{"b", 2}, {"a", 1}};
  auto text = to_compact(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":7,"name":"x","port":0,"hostname":"","flag":true,"slots":null,"note":null,)"
            R"("tags":[],"counts":{"a":1,"b":2},"request":null,"label":null,"nested":null})");
}

TEST(JsonRecord, PrettyFormIndentsByTwoSpaces) {
  // The C++ literal is t, one backslash, x; JSON escapes the backslash, and the expected literal
  // escapes both of those again.
  Inner i{"1", "t\\x"};
  EXPECT_EQ(*to_pretty(i), "{\n  \"version\": \"1\",\n  \"requested_at\": \"t\\\\x\"\n}");
}

TEST(JsonRecord, WritingInvalidUtf8Fails) {
  // The byte 0xFF occurs in no valid UTF-8 sequence.
  Inner i{"\xFF", ""};
  EXPECT_FALSE(to_compact(i).ok());
}

TEST(JsonRecord, RoundTrip) {
  auto r = read_rec(R"(,"port":1,"slots":3,"note":"n","tags":["t"],"counts":{"k":9},)"
                    R"("request":{"version":"2","requested_at":"t"},"label":"l","nested":{"version":"a","requested_at":"b"})");
  ASSERT_TRUE(r.ok());
  auto again = from_text<Rec>(*to_compact(*r));
  ASSERT_TRUE(again.ok());
  // The records are compared through their written text, which covers every listed member.
  EXPECT_EQ(*to_compact(*again), *to_compact(*r));
}

TEST(JsonRecord, FreeFormValuesAreWrittenWithSortedKeys) {
  // `b` comes twice and before `a`: the last value, 2, is kept and the keys are sorted at both
  // levels.
  auto v = parse(R"({"b":1,"a":{"d":[true,null],"c":"x"},"b":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*dump_compact(free_form(*v)), R"({"a":{"c":"x","d":[true,null]},"b":2})");
}

// ---- reading straight from the text agrees with reading the document ----

struct Kind {
  int value = 0;
};
// Lets a type take over its own conversion instead of listing fields. Only a string of exactly one
// byte is accepted: "k" gives 107, "kk" and the number 1 are errors.
Status tavro_json_read(const Value& v, Kind& out) {
  if (!v.is_string() || v.as_string().size() != 1) return Error("not a kind");
  out.value = v.as_string()[0];
  return {};
}
// A default Kind holds 0 and is written as a string of one NUL, not as an empty string, so its
// length still suits the reader above.
Out tavro_json_write(const Kind& k) { return Out(std::string(1, static_cast<char>(k.value))); }

// Collects the shapes Rec lacks: floating members, a free-form Value, a type with its own
// conversion, and nested containers. The elements of vector<bool> are proxies, so no bool& can be
// bound to them while decoding.
struct Wide {
  double ratio = 0;
  float small = 0;
  Value free;
  Kind kind;
  std::vector<std::optional<std::int8_t>> bytes;
  std::map<std::string, std::vector<Inner>> groups;
  std::vector<bool> bits;
};
constexpr auto json_fields(const Wide*) {
  return fields(defaulted("ratio", &Wide::ratio), defaulted("small", &Wide::small), defaulted("free", &Wide::free),
                defaulted("kind", &Wide::kind), defaulted("bytes", &Wide::bytes),
                defaulted("groups", &Wide::groups), defaulted("bits", &Wide::bits));
}

// Decodes `text` both ways; the direct decoder must succeed exactly when the
// document's reading does, with the same record.
template <class T>
void expect_same_reading(const std::string& text) {
  Reader r(text);
  T direct{};
  // finish() is part of the condition because decode stops after the value; without it
  // `{"id":1,"name":"n"} x` would pass here and fail in parse.
  bool direct_ok = detail::decode(r, direct) && r.finish();
  // Starts as an error so that a failed parse counts as a failed reading.
  Result<T> through = Error("not parsed");
  if (auto v = parse(text)) through = read<T>(*v);
  // Only success and the resulting record are compared, not the wording of the two errors. A
  // failure here returns from this helper alone, not from the test that called it.
  ASSERT_EQ(direct_ok, through.ok()) << text << (through.ok() ? "" : " -> " + through.error().message());
  if (direct_ok) {
    EXPECT_EQ(*to_compact(direct), *to_compact(*through)) << text;
  }
}

TEST(JsonRecord, ReadingStraightFromTheTextAgreesWithTheDocument) {
  // The outcome of a row is not stated, only that both ways share it. The `zzz` rows matter
  // because a decoder that merely steps over an unknown value must still notice a number too large
  // for a double or a lone surrogate, as parse does.
  const std::string members[] = {
      "",
      R"(,"port":65535,"flag":false,"slots":7,"note":"a\"b\\c\/\u00e9\ud83d\ude00\n")",
      R"(,"port":65536)",
      R"(,"port":-1)",
      R"(,"port":-0)",
      R"(,"port":12.0)",
      R"(,"port":1e2)",
      R"(,"port":"80")",
      R"(,"port":null)",
      R"(,"hostname":null)",
      R"(,"flag":0)",
      R"(,"slots":null)",
      R"(,"slots":4294967296)",
      R"(,"name":"again")",
      R"(,"other":1,"other":2)",
      R"(,"other":1,"else":{"other":[1,{"x":1,"x":2}]})",
      R"(,"tags":["a",1])",
      R"(,"tags":null)",
      R"(,"tags":[])",
      R"(,"counts":{"a":1,"a":300})",
      R"(,"counts":{"b":1,"a":2,"b":3})",
      R"(,"counts":{})",
      R"(,"nested":{"version":"1"})",
      R"(,"nested":{"version":"1","requested_at":"t","version":"2"})",
      R"(,"nested":null)",
      R"(,"request":{"version":"2","requested_at":"t","x":1},"label":"")",
      R"(,"request":"2","label":42)",
      R"(,"request":{"version":"2","version":"3","requested_at":"t"})",
      R"(,"request":{"version":"2","requested_at":"t"},"request":null)",
      R"(,"label":[)",
      R"(,"id":2)",
      R"(,"zzz":99999999999999999999999)",
      R"(,"zzz":1e999)",
      R"(,"zzz":"\ud800")",
      "\n,\t\"port\" :\r 1 ",
  };
  for (const auto& m : members) expect_same_reading<Rec>(R"({"id":1,"name":"n")" + m + "}");
  // Whole documents, for faults outside the members: empty text, a byte order mark, trailing text,
  // missing or extra commas, broken UTF-8. The nested brackets check that an ignored value counts
  // toward the depth limit in both ways.
  const std::string whole[] = {
      "", " ", "{}", "[]", "null", "\xEF\xBB\xBF{\"id\":1,\"name\":\"n\"}", R"({"id":1,"name":"n"} x)",
      R"({"id":1,"name":"n"}{})", R"({"id":-9223372036854775808,"name":""})", R"({"id":9223372036854775808,"name":""})",
      R"({"name":"n","id":1,})", R"({"name":"n" "id":1})", R"({"name":"\u0041\x","id":1})",
      "{\"id\":1,\"name\":\"\xC3\"}", "{\"id\":1,\"name\":\"\x01\"}",
      R"({"id":1,"name":"n","deep":)" + std::string(300, '[') + std::string(300, ']') + "}",
      R"({"id":1,"name":"n","deep":)" + std::string(200, '[') + std::string(200, ']') + "}",
  };
  for (const auto& t : whole) expect_same_reading<Rec>(t);

  const std::string wide[] = {
      R"({"ratio":1.5,"small":-2e-3,"free":{"b":[1,2.5,"x"],"a":null},"kind":"k","bytes":[1,null,-128],)"
      R"("groups":{"g":[{"version":"1","requested_at":"t"}]},"bits":[true,false]})",
      R"({"ratio":1})",
      R"({"ratio":"1"})",
      R"({"kind":"kk"})",
      R"({"kind":1})",
      R"({"bytes":[128]})",
      R"({"bits":[1]})",
      R"({"groups":{"g":[{"version":"1"}]}})",
      R"({"small":1e39})",
  };
  for (const auto& t : wide) expect_same_reading<Wide>(t);
}

// Damaged copies of a valid document: every one is read the same both ways.
TEST(JsonRecord, DamagedTextsAreReadTheSameBothWays) {
  const std::string base =
      R"({"id":12,"name":"n\u00e9","port":80,"tags":["a","b"],"counts":{"x":1,"y":2},)"
      R"("request":{"version":"1","requested_at":"t"},"nested":{"version":"v","requested_at":"r"},)"
      R"("extra":[1.5,{"k":null}]})";
  const std::string pieces[] = {"{", "}", "[", "]", ",", ":", "\"", "\\",
                                "1", "-", ".", "e", "n", " ", "\"id\"", "null"};
  // The fixed seed gives the same sequence on every run, so a failing text comes up again.
  std::mt19937 rng(7);
  for (int i = 0; i < 4000; ++i) {
    std::string text = base;
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
      // `at` may equal the size: insert and replace then append and erase removes nothing, while
      // anything larger would throw.
      std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, pieces[rng() % std::size(pieces)]); break;
        case 1: text.erase(at, 1 + rng() % 4); break;
        default: text.replace(at, 1, pieces[rng() % std::size(pieces)]);
      }
    }
    expect_same_reading<Rec>(text);
    // Stops at the first disagreement, since the helper's fatal failure does not end this loop by
    // itself.
    if (HasFatalFailure()) return;
  }
}

TEST(JsonRecord, DirectTextIsTheDocumentsText) {
  Rec r;
  r.id = -3;
  // Every kind of character the writers treat apart: the quote, the
  // backslash, the slash, the named escapes, control characters from NUL
  // on, DEL, two- and four-byte UTF-8. The literal's own length keeps its
  // NUL and nothing past it.
  r.name = "q\"b\\s/\b\f\n\r\t\0\x01\x1f\x7f \xC3\xA9 \xF0\x9F\x98\x80"s;
  // Above 2147483647, so it would come out negative if a writer passed it through a signed 32-bit
  // integer.
  r.slots = 4000000000u;
  r.tags = {"", "t"};
  r.counts = {{"z", 255}, {"\n", 0}, {"a", 1}};
  r.request = Inner{"v", "w"};
  Wide w;
  w.ratio = 0.1;
  w.small = 1.5e-7f;
  // The keys are out of order and `b` is repeated, so both writers must sort and drop duplicates
  // alike.
  w.free = *parse(R"({"b":[1,-2,3.25e100,true],"a":{"c":"\u0000"},"b":0})");
  // The character needs an escape, so a string from a type's own conversion must be escaped like
  // any other.
  w.kind.value = '\t';
  w.bytes = {-128, std::nullopt, 127};
  w.groups = {{"g", {Inner{"1", "2"}}}, {"", {}}};
  w.bits = {true, false};
  EXPECT_EQ(*to_compact(r), *dump_compact(write_value(r)));
  // The text holds the whole name, its NUL too.
  const Result<Rec> back = from_text<Rec>(*to_compact(r));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->name, r.name);
  EXPECT_EQ(*to_compact(w), *dump_compact(write_value(w)));
  EXPECT_EQ(*to_compact(Rec{}), *dump_compact(write_value(Rec{})));

  Inner bad{"ok", "a\xC3"};
  // 0xC3 opens a two-byte sequence that the string ends without completing. Both writers must
  // refuse it with the same message.
  auto refused = to_compact(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), dump_compact(write_value(bad)).error().message());
  EXPECT_FALSE(to_compact(std::map<std::string, int>{{"\xFF", 1}}).ok()) << "a key that is not UTF-8";
}

TEST(JsonRecord, TextHandedOnInPiecesIsTheWholeText) {
  std::map<std::string, Inner> big;
  // With a five-digit index an entry takes about 60 bytes of text, so 40000 entries come to well
  // over 2 MB. The quote in the value puts escapes throughout the text.
  for (int i = 0; i < 40000; ++i)
    big["key " + std::to_string(i)] = Inner{std::to_string(i), "at \"" + std::to_string(i)};
  std::vector<std::string> pieces;
  TextWriter w([&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  });
  write_text(w, big);
  ASSERT_TRUE(w.finish());
  EXPECT_GT(pieces.size(), 1u) << "more than 1 MiB goes in pieces";
  std::string whole;
  for (const auto& p : pieces) whole += p;
  EXPECT_EQ(whole, *to_compact(big));

  int taken = 0;
  // The first call returns true (1 < 2) and the second false (2 < 2); a third would raise `taken`
  // to 3 and fail the check below.
  TextWriter refusing([&](std::string_view) { return ++taken < 2; });
  write_text(refusing, big);
  EXPECT_FALSE(refusing.finish());
  EXPECT_EQ(taken, 2) << "nothing more after the first refusal";
}

struct Twice {
  int a = 0, b = 0;
};
// Checked at compile time: two entries with the same key clash even though they point to different
// members.
static_assert(!detail::distinct_keys(fields(defaulted("a", &Twice::a), defaulted("a", &Twice::b))));
static_assert(detail::distinct_keys(fields(defaulted("a", &Twice::a), defaulted("b", &Twice::b))));

}  // namespace
}  // namespace tavro::json
