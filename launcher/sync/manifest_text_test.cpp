// The manifest's own decoder against the record reader: the same texts read,
// as the same manifests, whatever the spelling and however the files are cut
// in pieces.
#include <gtest/gtest.h>

#include <random>

#include "launcher/sync/manifest.h"
#include "launcher/sync/pool.h"

namespace tavro::sync {
namespace {

// How the files may be cut: every byte a candidate, a few records a piece,
// and one piece for all.
constexpr std::size_t kPieces[] = {1, 5, 64, 4096, std::size_t{1} << 20};

// The text handed to a decoder as it would arrive, `step` bytes more each
// time, in one buffer that never moves.
bool decode_as_it_arrives(const std::string& text, std::size_t piece, std::size_t step, Manifest& out) {
  std::string buffer;
  // Room for the whole text up front keeps data() fixed while the appends go on. arrived()
  // compares that address with the first one it saw; a move would make it drop its pieces and
  // leave all decoding to finish(), and the early path would go untested.
  buffer.reserve(text.size());
  ManifestDecoder decoder(piece);
  // `step` must be above 0 or the loop never ends. append() takes only what is left, so the last
  // arrival may be shorter.
  for (std::size_t at = 0; at < text.size(); at += step) {
    buffer.append(text, at, step);
    decoder.arrived(buffer);
  }
  return decoder.finish(buffer, out);
}

// Whether the decoder reads `text` as the record reader does (the same
// answer, the same manifest) for every way of cutting it, whole or as it
// arrives; the reader's answer.
bool reads_as_the_reader(const std::string& text) {
  Manifest expected{};
  const bool reader_ok = json::read_text(text, expected);
  // The manifests are compared only where both sides accept. A refused text can leave its manifest
  // filled: with " x" after the closing brace, finish() fails only at the very end, when every
  // member has been read.
  auto same = [&](bool ok, const Manifest& decoded, const std::string& how) {
    EXPECT_EQ(ok, reader_ok) << how << ": " << text.substr(0, 400);
    if (ok && reader_ok) {
      EXPECT_EQ(*json::to_compact(decoded), *json::to_compact(expected)) << how << ": " << text.substr(0, 400);
    }
  };
  // A first record follows "[" and not "},", so it is no candidate start and the walk decodes it
  // itself. Pieces begin at the second record: with a size of 1 each later candidate opens a new
  // piece, with 1 << 20 the one piece runs to the end of these short texts.
  for (std::size_t piece : kPieces) {
    Manifest decoded{};
    same(decode_manifest_text(text, decoded, piece), decoded, "whole, pieces of " + std::to_string(piece));
    // Steps of 1 and 7 split "},{" between arrivals. No start is lost by it, since record_start
    // looks backwards from each "{" into text that has already arrived.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
      Manifest arrived{};
      same(decode_as_it_arrives(text, piece, step, arrived), arrived,
           "arriving by " + std::to_string(step) + ", pieces of " + std::to_string(piece));
    }
  }
  // The general entry point must give the same verdict; its manifest is not compared here.
  EXPECT_EQ(json::from_text<Manifest>(text).ok(), reader_ok);
  return reader_ok;
}

const std::string kA = R"({"path":"a/b.pbo","size":3,"sha256":"abc"})";
const std::string kB = R"({"path":"c.pbo","size":0,"sha256":"def"})";

// `files` goes between the brackets unchecked, so a caller can pass broken records, stray commas
// or an extra "]" as easily as good ones.
std::string manifest_with(const std::string& files) {
  return R"({"id":5,"name":"N","folder":"@m","version":"1","size":3,"files":[)" + files + "]}";
}

TEST(ManifestText, RefusesWhatTheReaderRefuses) {
  const std::string refused_files[] = {
      R"({"path":"a","size":1,"size":1,"sha256":"x"})",
      R"({"path":"a","pa\u0074h":"b","size":1,"sha256":"x"})",
      R"({"path":"a","size":1,"sha256":"x","sha256":"x"})",
      R"({"x":1,"path":"a","x":2,"size":1,"sha256":"x"})",
      R"({"path":"a","size":1.0,"sha256":"x"})",
      R"({"path":"a","size":1e0,"sha256":"x"})",
      R"({"path":"a","size":-1,"sha256":"x"})",
      R"({"path":"a","size":01,"sha256":"x"})",
      R"({"path":"a","size":18446744073709551616,"sha256":"x"})",
      R"({"path":"a","size":"1","sha256":"x"})",
      R"({"path":"a","size":null,"sha256":"x"})",
      R"({"path":"a","size":true,"sha256":"x"})",
      R"({"path":"a","size":1})",
      R"({"path":"a","sha256":"x"})",
      R"({"size":1,"sha256":"x"})",
      R"({})",
      R"({"path":null,"size":1,"sha256":"x"})",
      R"({"path":1,"size":1,"sha256":"x"})",
      R"({"path":"a","size":1,"sha256":["x"]})",
      "{\"path\":\"\xC3\",\"size\":1,\"sha256\":\"x\"}",
      "{\"path\":\"a\x01\",\"size\":1,\"sha256\":\"x\"}",
      "{\"path\":\"\xED\xA0\x80\",\"size\":1,\"sha256\":\"x\"}",
      R"({"path":"\ud800","size":1,"sha256":"x"})",
      R"({"path":"\q","size":1,"sha256":"x"})",
      R"({"path":"a","size":1,"sha256":"x",})",
      R"({"path":"a" "size":1,"sha256":"x"})",
      R"({"path" "a","size":1,"sha256":"x"})",
      R"({path:"a","size":1,"sha256":"x"})",
      R"({"path":"a","size":1,"sha256":"x"}})",
      "1", "null", R"("a")", "[]", "{",
      kA + ",", kA + ",," + kB, kA + " " + kB, "," + kA, kA + "]",
      kA + R"(,{"path":"\"},{\"","size":1})",
      R"({"path":"a","size":1,"sha256":"x","deep":)" + std::string(254, '[') + std::string(254, ']') + "}",
  };
  // Two things are checked for each text: the reader itself refuses it, by the value returned, and
  // every way of cutting it agrees, by the expectations inside the helper.
  for (const auto& files : refused_files) EXPECT_FALSE(reads_as_the_reader(manifest_with(files))) << files;

  // Here the fault lies in the manifest's own members or after its end. Several leave out "name",
  // which is not why they fail: the next test reads manifests without it. An unknown "x" is
  // refused only for coming twice.
  const std::string refused[] = {
      "",
      "\xEF\xBB\xBF" + manifest_with(kA),
      manifest_with(kA) + " x",
      manifest_with(kA) + "{}",
      R"({"id":5,"folder":"@m","version":"1","size":3})",
      R"({"id":5,"folder":"@m","version":"1","size":3,"files":null})",
      R"({"id":5,"folder":"@m","version":"1","size":3,"files":{}})",
      R"({"id":5,"folder":"@m","version":"1","size":3,"files":[],"files":[]})",
      R"({"id":5,"folder":"@m","version":"1","size":3,"files":[)" + kA + R"(],"files":[)" + kB + "]}",
      R"({"folder":"@m","version":"1","size":3,"files":[)" + kA + "]}",
      R"({"id":5,"id":5,"folder":"@m","version":"1","size":3,"files":[]})",
      R"({"id":9223372036854775808,"folder":"@m","version":"1","size":3,"files":[]})",
      R"({"id":5,"folder":"@m","version":"1","size":3,"files":[)" + kA + "," + kB + "]," + R"("x":1,"x":2})",
  };
  for (const auto& text : refused) EXPECT_FALSE(reads_as_the_reader(text)) << text;

  // Cut short anywhere, a manifest reads no more.
  const std::string whole = manifest_with(kA + "," + kB + "," + kA);
  // If the whole did not read, the refusal of its prefixes would prove nothing.
  ASSERT_TRUE(reads_as_the_reader(whole));
  // The longest prefix lacks only the final "}". Where the cut falls inside a record, the last
  // piece stays unread, and the walk meets the same broken record and fails there.
  for (std::size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(reads_as_the_reader(whole.substr(0, n))) << n;
}

// Plain records take the short path; escapes, extra members, -0 and the 20-digit size fall back to
// the reader. Strings holding "},{" give false starts: a real piece cut off at one stays unread
// and the walk decodes its records again. The 253 brackets inside manifest, files and record make
// 256 levels, the deepest read; the 254 of the test above make 257.
TEST(ManifestText, ReadsEverySpellingTheReaderReads) {
  const std::string files[] = {
      "",
      kA,
      kA + "," + kB,
      R"({"sha256":"abc","size":3,"path":"a/b.pbo"})",
      R"( { "path" : "a/b.pbo" , "size" : 3 , "sha256" : "abc" } )",
      "\n  {\n    \"path\": \"a/b.pbo\",\n    \"size\": 3,\n    \"sha256\": \"abc\"\n  },\r\n\t" + kB + "\n",
      R"({"path":"a},{\"path\":\"x\",\"size\":1,\"sha256\":\"y\"},{","size":3,"sha256":"abc"},)" + kB,
      R"({"path":"},{","size":3,"sha256":"},{"},{"path":"}, {","size":1,"sha256":"] ,{"})",
      R"({"path":"d\u00e9j\u00e0\/vu\\x\ud83d\ude00","size":3,"sha256":"ABC"})",
      "{\"path\":\"d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80\",\"size\":3,\"sha256\":\"abc\"}",
      R"({"path":"a","size":18446744073709551615,"sha256":"x"})",
      R"({"path":"a","size":-0,"sha256":"x"})",
      R"({"path":"a","size":1,"sha256":"x","extra":{"deep":[1,{"k":null}],"x":"},{"}})",
      R"({"path":"a","size":1,"sha256":"x","deep":)" + std::string(253, '[') + std::string(253, ']') + "}",
      R"({"path":"","size":0,"sha256":""})",
  };
  for (const auto& f : files) EXPECT_TRUE(reads_as_the_reader(manifest_with(f))) << f;

  // Members may come in any order, and text after the files may look like records. In the one with
  // kA and kB, small pieces make kB's piece run on to the brace inside "name", yet it ends
  // properly at the "]" before it.
  const std::string whole[] = {
      R"({"files":[)" + kA + R"(],"size":3,"version":"1","folder":"@m","id":-5})",
      R"({"id":5,"folder":"@m","version":"1","size":3,"files":[)" + kA + R"(],"name":"},{\"path\":\"x\"},{"})",
      R"({"id":5,"folder":"@m","version":"1","size":3,"files":[],"other":[)" + kA + "]}",
      R"({"id":5,"folder":"@m","version":"1","size":3,"files":[)" + kA + "," + kB + "]," + R"("name":"},{"})",
      " \n" + manifest_with(kA) + "\n ",
  };
  for (const auto& text : whole) EXPECT_TRUE(reads_as_the_reader(text)) << text;
}

// Manifests made at random, in every spelling the reader takes and with
// damage it refuses: the two agree on each.
TEST(ManifestText, AgreesWithTheReaderOnGeneratedManifests) {
  // The fixed seed lets a failing round come back when the same build runs again. Another standard
  // library may shuffle differently and so make other texts.
  std::mt19937 rng(20240601);
  // Gives 0 to n - 1; `n` must not be 0.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* spaces[] = {"", "", "", " ", "\n", "\r\n  ", "\t"};
  auto ws = [&] { return std::string(spaces[pick(std::size(spaces))]); };
  // These stand in the text as they are, already escaped for JSON, so a doubled backslash here is
  // a single one there. Some hold "},{" to make false record starts.
  const std::string names[] = {"addons/a.pbo", "b", "d\\u00e9j\\u00e0/x", "q\\\"t\\\"", "},{", "s p a c e",
                               "\xC3\xA9t\xC3\xA9", "x\\/y", "dir/},{\\\"path\\\":1}/z"};
  auto file = [&] {
    // The 22 digits are picked by index 0 to 21, which never reaches the literal's closing null; a
    // control character there would spoil records meant to be readable.
    std::vector<std::string> members = {
        "\"path\"" + ws() + ":" + ws() + "\"" + names[pick(std::size(names))] + std::to_string(pick(1000)) + "\"",
        "\"size\"" + ws() + ":" + ws() + std::to_string(rng()),
        "\"sha256\"" + ws() + ":" + ws() + "\"" + std::string(64, "0123456789abcdefABCDEF"[pick(22)]) + "\""};
    // About one record in six gets a member plain_file does not know, which sends it through the
    // reader in the midst of plain ones.
    if (pick(6) == 0) members.push_back("\"x\":" + ws() + "[1,{\"y\":\"},{\"}]");
    std::shuffle(members.begin(), members.end(), rng);
    std::string text = "{" + ws();
    for (std::size_t i = 0; i < members.size(); ++i) text += (i ? "," + ws() : "") + members[i] + ws();
    return text + "}";
  };
  const std::string damage[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "1", "-", ".", " ", "\"size\":1,"};
  int read = 0;
  for (int round = 0; round < 400; ++round) {
    std::string files;
    // From 0 to 39 files; with none, the array holds at most spaces, which the walk handles before
    // it looks at any piece.
    for (std::size_t i = 0, n = pick(40); i < n; ++i) files += (i ? ws() + "," + ws() : ws()) + file();
    std::string text = manifest_with(files + ws());
    // Only odd rounds are damaged. Damage may still leave a readable text, such as a digit added
    // inside a name, so a round expects agreement and no particular answer.
    if (round % 2) {
      std::size_t at = pick(text.size());
      switch (pick(3)) {
        case 0: text.insert(at, damage[pick(std::size(damage))]); break;
        case 1: text.erase(at, 1 + pick(3)); break;
        default: text.replace(at, 1, damage[pick(std::size(damage))]);
      }
    }
    read += reads_as_the_reader(text);
    // One disagreement is enough to look into; later rounds would only bury its message.
    if (HasFailure()) return;
  }
  // The 200 even rounds are undamaged and must all read. Without this count, a generator whose
  // texts were all refused would pass by agreement alone.
  EXPECT_GE(read, 200) << "most generated manifests read";
}

// A manifest of many files, as large ones come: cut in many pieces, decoded
// on several threads (also as it arrives), it is the reader's manifest.
TEST(ManifestText, ALargeManifestIsTheReadersManifest) {
  Manifest m;
  m.id = 201;
  m.name = "huge";
  m.folder = "@huge";
  m.version = "3";
  // The hashes alone come to 1.28 MB, so pieces of 4096 bytes number in the hundreds, far more
  // than the helpers, and each thread takes one after another.
  for (std::size_t i = 0; i < 20000; ++i)
    m.files.push_back(ManifestFile{"addons/d" + std::to_string(i % 200) + "/f" + std::to_string(i) + ".bin", i * 7,
                                   std::string(64, "0123456789abcdef"[i % 16])});
  const std::string text = *json::to_compact(m);
  Manifest decoded;
  ASSERT_TRUE(decode_manifest_text(text, decoded, 4096));
  EXPECT_EQ(*json::to_compact(decoded), text);
  auto whole = json::from_text<Manifest>(text);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*json::to_compact(*whole), text);
  Manifest arrived;
  // An arrival of 65536 bytes brings around sixteen pieces, which helpers may decode while later
  // text is appended behind them.
  ASSERT_TRUE(decode_as_it_arrives(text, 4096, 65536, arrived));
  EXPECT_EQ(*json::to_compact(arrived), text);
}

// A decoder dropped before the text was whole (the reply failed on the way)
// has finished with the text before it is gone: none of its helpers is
// still at work (each holds its place in the budget while it is).
TEST(ManifestText, ADecoderLeftUnfinishedLetsGoOfTheText) {
  Manifest m;
  m.folder = "@m";
  for (std::size_t i = 0; i < 5000; ++i) m.files.push_back(ManifestFile{"f" + std::to_string(i), i, "abc"});
  const std::string text = *json::to_compact(m);
  // Nothing arrived at all, a stop midway, and everything but the last byte.
  for (std::size_t cut : {std::size_t{0}, text.size() / 3, text.size() - 1}) {
    std::string buffer;
    buffer.reserve(text.size());
    {
      // The inner block ends the decoder while `buffer` still lives. Its destructor marks the
      // waiting pieces as taken, withdraws helpers not yet started and waits for the running ones.
      ManifestDecoder decoder(256);
      for (std::size_t at = 0; at < cut; at += 4096) {
        buffer.append(text, at, std::min<std::size_t>(4096, cut - at));
        decoder.arrived(buffer);
      }
    }
    ThreadBudget& budget = ThreadBudget::files();
    // Takes places without waiting until the budget has no more; a helper still at work would
    // leave the count short of size().
    std::size_t free = 0;
    while (free < budget.size() && budget.try_take()) ++free;
    // The places go back before the next cut, whose decoder draws its helpers from the same
    // budget.
    for (std::size_t i = 0; i < free; ++i) budget.give();
    EXPECT_EQ(free, budget.size()) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace tavro::sync
