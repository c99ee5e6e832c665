/*
 * Checks how a served release is read and which update is offered from it, with JSON text on both
 * sides. read_build turns a case's text into a release; the reading test writes it back and
 * compares the text, which shows filled-in defaults as well as values read. The offer tests pass
 * such releases to available_update with 1.0.0 as the running version and compare the offer's
 * JSON. Most cases are table rows, so a new rule usually needs just a new row.
 */
#include "launcher/update/release.h"

#include <gtest/gtest.h>

#include "launcher/service/community_requests.h"

namespace tavro::update {
namespace {

// Keeps two failures apart: text that is not JSON fails the test, while JSON that is no valid
// release gives an empty optional for the caller to judge. EXPECT_TRUE does not stop the test, so
// the value is read only when parsing succeeded.
std::optional<LauncherBuild> read_build(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? deserialize_launcher_build(*v) : std::nullopt;
}

// Expected texts must follow this form: no blanks, fields in the order of json_fields, defaults
// written out and an absent signature as null.
std::string written(const LauncherBuild& b) { return *json::to_compact(b); }

// Array forms have a limit at both ends. A release takes one to three items, so [] and the
// four-item row fail; a file takes three to seven, so the entry that stops before its url and the
// one with "more" at the end fail.
TEST(ReleaseRecords, ReadingRules) {
  // Left without its closing brace so that a case can append members before closing it. It holds
  // just the three required fields.
  const std::string file = R"({"kind":"exe","name":"tavro-launcher.exe","url":"/f")";
  struct Case {
    std::string text;
    std::optional<std::string> read;  // written back; none: invalid
  };
  // The size 18446744073709551615 is the largest a 64-bit unsigned field can hold; one more is
  // refused, and so are -1, 1.5 and 1e3, the last although its value is whole. A null is refused
  // even where a field has a default, except for signature, whose type is optional. Unknown
  // members are ignored, but a repeated key fails, in the release as in a file. One bad file
  // spoils the release: in the row with size -2 the first entry is valid.
  const std::vector<Case> cases = {
      {R"({"version":"1.1.0"})", R"({"version":"1.1.0","page":"/download","files":[]})"},
      {R"({"version":"1.1.0","page":"/p","files":[],"extra":{"x":1}})", R"({"version":"1.1.0","page":"/p","files":[]})"},
      {R"({"version":"2","files":[)" + file + "}]}",
       R"({"version":"2","page":"/download","files":[{"kind":"exe","name":"tavro-launcher.exe","url":"/f","version":"","size":0,"sha256":"","signature":null}]})"},
      {R"({"version":"2","files":[)" + file + R"(,"version":"2","size":18446744073709551615,"sha256":"ab","signature":"s"}]})",
       R"({"version":"2","page":"/download","files":[{"kind":"exe","name":"tavro-launcher.exe","url":"/f","version":"2","size":18446744073709551615,"sha256":"ab","signature":"s"}]})"},
      {R"({"version":"2","files":[)" + file + R"(,"signature":null}]})",
       R"({"version":"2","page":"/download","files":[{"kind":"exe","name":"tavro-launcher.exe","url":"/f","version":"","size":0,"sha256":"","signature":null}]})"},
      // Arrays of the fields in order, trailing defaults left out.
      {R"(["1.3.0"])", R"({"version":"1.3.0","page":"/download","files":[]})"},
      {R"(["1.3.0","/p",[["exe","a.exe","/a"],["exe","b.exe","/b","1.3.0",5,"ff","sig"]]])",
       R"({"version":"1.3.0","page":"/p","files":[{"kind":"exe","name":"a.exe","url":"/a","version":"","size":0,"sha256":"","signature":null},{"kind":"exe","name":"b.exe","url":"/b","version":"1.3.0","size":5,"sha256":"ff","signature":"sig"}]})"},
      {R"({"version":"2","files":[["exe","a.exe","/a","2",0,"",null]]})",
       R"({"version":"2","page":"/download","files":[{"kind":"exe","name":"a.exe","url":"/a","version":"2","size":0,"sha256":"","signature":null}]})"},
      // Everything else leaves the release out.
      {"null", std::nullopt},
      {R"("1.1.0")", std::nullopt},
      {"7", std::nullopt},
      {"[]", std::nullopt},
      {R"(["1.3.0","/p",[],"extra"])", std::nullopt},
      {R"({"page":"/p"})", std::nullopt},
      {R"({"version":null})", std::nullopt},
      {R"({"version":"1","version":"2"})", std::nullopt},
      {R"({"version":"1","page":null})", std::nullopt},
      {R"({"version":"1","files":null})", std::nullopt},
      {R"({"version":"1","files":{}})", std::nullopt},
      {R"({"version":"2","files":[{"name":"a.exe","url":"/a"}]})", std::nullopt},
      {R"({"version":"2","files":[)" + file + R"(,"size":-1}]})", std::nullopt},
      {R"({"version":"2","files":[)" + file + R"(,"size":1.5}]})", std::nullopt},
      {R"({"version":"2","files":[)" + file + R"(,"size":1e3}]})", std::nullopt},
      {R"({"version":"2","files":[)" + file + R"(,"size":18446744073709551616}]})", std::nullopt},
      {R"({"version":"2","files":[)" + file + R"(,"size":null}]})", std::nullopt},
      {R"({"version":"2","files":[)" + file + R"(,"version":null}]})", std::nullopt},
      {R"({"version":"2","files":[)" + file + R"(,"sha256":5}]})", std::nullopt},
      {R"({"version":"2","files":[)" + file + R"(,"kind":"again"}]})", std::nullopt},
      {R"({"version":"2","files":[)" + file + "}," + file + R"(,"size":-2}]})", std::nullopt},
      {R"({"version":"2","files":[["exe","a.exe"]]})", std::nullopt},
      {R"({"version":"2","files":[["exe","a.exe","/a","2",0,"",null,"more"]]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = read_build(c.text);
    // An assertion, because the comparison below dereferences c.read whenever b is set; both must
    // be present or absent together.
    ASSERT_EQ(b.has_value(), c.read.has_value()) << c.text;
    if (b) {
      EXPECT_EQ(written(*b), *c.read) << c.text;
    }
  }
}

// The size of -1 makes the release invalid, yet the info is still read with its name and merely
// has no launcher. The array form is accepted in this place too.
TEST(ReleaseRecords, AnInvalidReleaseLeavesTheRestOfTheInfo) {
  auto info = json::from_text<service::Info>(
      R"({"name":"C","enabled":true,"api_version":1,"launcher":{"version":"2","files":[{"kind":"k","name":"n","url":"/u","size":-1}]}})");
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_EQ(info->name, "C");
  EXPECT_FALSE(info->launcher);

  auto array = json::from_text<service::Info>(R"({"name":"C","enabled":true,"api_version":1,"launcher":["1.4.0"]})");
  ASSERT_TRUE(array.ok());
  ASSERT_TRUE(array->launcher);
  EXPECT_EQ(array->launcher->version, "1.4.0");

  // Here the text breaks off inside the launcher value, so there is no complete JSON value from
  // which only the launcher could be left out.
  EXPECT_FALSE(json::from_text<service::Info>(R"({"name":"C","enabled":true,"api_version":1,"launcher":{"version":)").ok())
      << "text that is not JSON still fails the info";
}

// Only the end of the name counts: "tavro.exe.zip" contains ".exe" but does not fit, and
// "tavro.tar.zst" lacks the ".pkg" part. The "macos" row pins down that a platform other than
// "windows" gets the Linux endings.
TEST(ReleaseRecords, FitsPlatform) {
  struct Case {
    const char *platform, *name;
    bool fits;
  };
  for (const auto& c : std::vector<Case>{
           {"windows", "tavro-launcher.exe", true},
           {"windows", "TAVRO-LAUNCHER.EXE", true},
           {"windows", "setup.Exe", true},
           {"windows", "tavro.AppImage", false},
           {"windows", "tavro.exe.zip", false},
           {"linux", "tavro-1.2.0-x86_64.AppImage", true},
           {"linux", "tavro.APPIMAGE", true},
           {"linux", "tavro-1.2.0-1-x86_64.pkg.tar.zst", true},
           {"linux", "tavro.PKG.TAR.ZST", true},
           {"linux", "tavro-launcher.exe", false},
           {"linux", "tavro.tar.zst", false},
           {"macos", "tavro.AppImage", true},
       })
    EXPECT_EQ(fits_platform(c.platform, c.name), c.fits) << c.platform << " " << c.name;
}

// A file entry: name, version, url, signature.
std::string entry(const std::string& name, const std::string& version, const std::string& url = "/f",
                  const std::string& signature = R"("sig")") {
  // The signature is inserted as raw JSON, so the caller brings the quotes; this lets a case pass
  // null for a file without one. The other arguments get their quotes here.
  return R"({"kind":"k","name":")" + name + R"(","url":")" + url + R"(","version":")" + version +
         R"(","signature":)" + signature + "}";
}

// Build metadata counts in the comparison, so 1.0.0+1 is offered over 1.0.0, while the pre-release
// 1.0.0-rc.1 is not. The offer repeats the served text, so "v1.0.1" keeps its v.
TEST(AvailableUpdate, OffersOnlyANewerReleaseForThisPlatform) {
  struct Case {
    std::string name;
    std::string address;
    std::string launcher;                 // JSON of the release, "null" for none
    std::optional<std::string> expected;  // JSON of the offer; none: no offer
  };
  // The one name that windows_platform can install. Entries such as a.exe fit the platform and can
  // supply the version, but cannot make auto true.
  const std::string exe = "tavro-launcher.exe";
  // In "a later empty version wins", "" replaces 1.2.0 because 1.2.0 is not newer than a text that
  // does not parse, and "" is then not newer than 1.0.0. In "the first release file decides auto",
  // the candidate is 1.2.0 from the second entry, but installable_file returns the first, marked
  // 1.1.0, so auto is false. In "auto compares the text exactly", the candidate goes from 1.2.0 to
  // v1.2.0 and back to 1.2.0, while the installable file says v1.2.0.
  const std::vector<Case> cases = {
      {"no release", "https://c", "null", std::nullopt},
      {"no files, newer version", "https://c", R"({"version":"1.0.1","page":"/get"})",
       R"({"version":"1.0.1","url":"https://c/get","auto":false})"},
      {"no files, the same version", "https://c", R"({"version":"1.0.0"})", std::nullopt},
      {"no files, the same after trimming", "https://c", R"({"version":" v1.0.0 "})", std::nullopt},
      {"no files, two numbers", "https://c", R"({"version":"1.0"})", std::nullopt},
      {"no files, a v kept in the reply", "https://c", R"({"version":"v1.0.1"})",
       R"({"version":"v1.0.1","url":"https://c/download","auto":false})"},
      {"build metadata alone", "https://c", R"({"version":"1.0.0+1"})",
       R"({"version":"1.0.0+1","url":"https://c/download","auto":false})"},
      {"a pre-release of the same numbers", "https://c", R"({"version":"1.0.0-rc.1"})", std::nullopt},
      {"a pre-release of a later patch", "https://c", R"({"version":"1.0.1-rc.1"})",
       R"({"version":"1.0.1-rc.1","url":"https://c/download","auto":false})"},
      {"only Linux files", "https://c",
       R"({"version":"9.0.0","files":[)" + entry("t.AppImage", "9.0.0") + "," + entry("t.PKG.TAR.ZST", "9.0.0") + "]}",
       std::nullopt},
      {"the release file in capitals", "https://c", R"({"version":"0","files":[)" + entry("TAVRO-LAUNCHER.EXE", "1.1.0") + "]}",
       R"({"version":"1.1.0","url":"https://c/download","auto":true})"},
      {"the newer of two fitting entries", "https://c",
       R"({"version":"0","files":[)" + entry("a.exe", "1.2.0") + "," + entry("b.exe", "1.1.0") + "]}",
       R"({"version":"1.2.0","url":"https://c/download","auto":false})"},
      {"equal versions: the later text", "https://c",
       R"({"version":"0","files":[)" + entry("a.exe", "1.2.0") + "," + entry("b.exe", "v1.2.0") + "]}",
       R"({"version":"v1.2.0","url":"https://c/download","auto":false})"},
      {"a later empty version wins", "https://c",
       R"({"version":"0","files":[)" + entry("a.exe", "1.2.0") + "," + entry("b.exe", "") + "]}", std::nullopt},
      {"the first release file decides auto", "https://c",
       R"({"version":"0","files":[)" + entry(exe, "1.1.0") + "," + entry(exe, "1.2.0") + "]}",
       R"({"version":"1.2.0","url":"https://c/download","auto":false})"},
      {"a release file at a full address", "https://c",
       R"({"version":"0","files":[)" + entry(exe, "1.2.0", "https://elsewhere/f") + "]}",
       R"({"version":"1.2.0","url":"https://c/download","auto":false})"},
      {"a release file without signature", "https://c",
       R"({"version":"0","files":[)" + entry(exe, "1.2.0", "/f", "null") + "]}",
       R"({"version":"1.2.0","url":"https://c/download","auto":false})"},
      {"a release file with an empty signature", "https://c",
       R"({"version":"0","files":[)" + entry(exe, "1.2.0", "/f", R"("")") + "]}",
       R"({"version":"1.2.0","url":"https://c/download","auto":true})"},
      {"auto compares the text exactly", "https://c",
       R"({"version":"0","files":[)" + entry("a.exe", "1.2.0") + "," + entry(exe, "v1.2.0") + "," + entry("b.exe", "1.2.0") + "]}",
       R"({"version":"1.2.0","url":"https://c/download","auto":false})"},
      {"trailing slashes and a page", "https://c///", R"({"version":"2.0.0","page":"/dl/x"})",
       R"({"version":"2.0.0","url":"https://c/dl/x","auto":false})"},
      {"a page without a slash", "https://c/", R"({"version":"2.0.0","page":"dl"})",
       R"({"version":"2.0.0","url":"https://c/download","auto":false})"},
      {"an empty page", "https://c", R"({"version":"2.0.0","page":""})",
       R"({"version":"2.0.0","url":"https://c/download","auto":false})"},
      {"a page at a full address", "https://c", R"({"version":"2.0.0","page":"https://evil/x"})",
       R"({"version":"2.0.0","url":"https://c/download","auto":false})"},
  };
  for (const auto& c : cases) {
    auto launcher = read_build(c.launcher);
    // A release that failed to read would also give no offer, and a row expecting none would then
    // pass for the wrong reason.
    if (c.launcher != "null") {
      ASSERT_TRUE(launcher) << c.name;
    }
    // The Windows rules are passed in explicitly, so these rows do not depend on the system the
    // tests run on.
    auto offer = available_update(c.address, launcher, "1.0.0", windows_platform());
    ASSERT_EQ(offer.has_value(), c.expected.has_value()) << c.name;
    if (offer) {
      EXPECT_EQ(*json::to_compact(*offer), *c.expected) << c.name;
    }
  }
}

// The newer 3.0.0 belongs to an .exe, which does not fit, so 2.0.0 from the AppImage is offered.
// this_platform names no release file, so auto_install keeps its default of false.
TEST(AvailableUpdate, TheLinuxBuildShowsItsOwnFilesAndNeverInstalls) {
  auto launcher = read_build(R"({"version":"0","files":[)" + entry("tavro-launcher.exe", "3.0.0") + "," +
                             entry("tavro-2.0.0-x86_64.AppImage", "2.0.0") + "]}");
  auto offer = available_update("https://c", launcher, "1.0.0", this_platform());
  ASSERT_TRUE(offer);
  EXPECT_EQ(*json::to_compact(*offer), R"({"version":"2.0.0","url":"https://c/download","auto":false})");
}

}  // namespace
}  // namespace tavro::update
