/*
 * Checks how a release manifest is read, validated and turned into a download choice. Most tests
 * take baseline(), a manifest that passes, change one thing and send it through run(), which
 * writes it out as text, parses that text and hands the value to process_manifest. Tables of
 * RuleCase rows go through check(), so a row states just its change and the expected outcome. The
 * last tests go below that path and call build_candidate, read_document and read_release_file
 * directly. The manifest and the expected candidates are built from the same address and digest
 * helpers, so the two must be changed together.
 */
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "release-setup/manifest_validation.hpp"
#include "utils/json_reader.hpp"

namespace {

using nlohmann::json;
using release_setup::build_candidate;
using release_setup::DownloadCandidate;
using release_setup::Legal;
using release_setup::Platform;
using release_setup::process_manifest;
using release_setup::ReleaseFile;
using release_setup::ReleaseSelection;
using release_setup::SetupFailure;
using release_versions::ReleaseVersion;
using release_versions::Surface;
using utils::JsonReadError;

// Host of the terms and privacy pages; the legal texts and the packages lie under root instead.
// These globals are initialised in the order they are written, so base has to stay below root, and
// license_revision below sha256_of.
const std::string web = std::string("https://") + KIV_WEB_HOST;
const std::string root = "https://download.varnu.example";
// Packages and updaters are addressed from base, legal texts from root. It is also the base
// address that run() passes on by default.
const std::string base = root + "/kiv-code";

// Lowercase hexadecimal digests, one digit repeated, so that each package has its own.
std::string sha256_of(char digit) {
  return std::string(64, digit);
}
std::string sha512_of(char digit) {
  return std::string(128, digit);
}
// Serves as the revision, as a path segment and as the SHA-256 of both license texts, because a
// license text whose digest differs from the revision is refused.
const std::string license_revision = sha256_of('a');
// The notices have no revision member; their digest is the path segment, so changing the digest
// alone makes the address wrong.
const std::string notices_sha = sha256_of('b');

// The shape shared by the license texts, the terms texts and the notices. In list form the order
// is url, size, sha256.
json document(const std::string& url, std::uint64_t size, const std::string& sha256) {
  return {{"url", url}, {"size", size}, {"sha256", sha256}};
}

// A legal block that passes. The license is identified by its digest, so both languages carry the
// same one; the terms have a revision that is a plain label, so their texts have digests of their
// own, 'c' for Korean and 'd' for English.
json baseline_legal() {
  auto license_text = [](const std::string& lang) {
    return document(root + "/legal/" + license_revision + "/" + lang + "/kiv-code-license.txt",
                    1000, license_revision);
  };
  auto terms_text = [](const std::string& lang, char digit) {
    return document(root + "/legal/2025-01-rc1/" + lang + "/beta-terms.txt", 2000,
                    sha256_of(digit));
  };
  // The JSON library turns a braced list into an object when each element is a pair that starts
  // with a string, and into an array otherwise. The license page repeats the address of the text,
  // while the terms and privacy pages are on the web host.
  return {
      {"license",
       {{"revision", license_revision},
        {"text", {{"ko", license_text("ko")}, {"en", license_text("en")}}},
        {"page", {{"ko", license_text("ko")["url"]}, {"en", license_text("en")["url"]}}}}},
      {"terms",
       {{"revision", "2025-01-rc1"},
        {"text", {{"ko", terms_text("ko", 'c')}, {"en", terms_text("en", 'd')}}},
        {"page", {{"ko", web + "/ko/beta-terms"}, {"en", web + "/en/beta-terms"}}}}},
      {"privacy", {{"page", {{"ko", web + "/ko/privacy"}, {"en", web + "/en/privacy"}}}}},
      {"notices",
       document(root + "/legal/" + notices_sha + "/kiv-code-notices.txt", 3000, notices_sha)},
  };
}

// Builds a package entry whose address follows from platform and name, as the validation demands.
// One digit fills both digests, so a candidate that took another entry's digest would not compare
// equal.
json package(const std::string& kind, const std::string& platform, const std::string& name,
             std::uint64_t size, char digit) {
  const std::string url = base + "/1.2.3/" + platform + "/" + name;
  json file = {{"kind", kind}, {"platform", platform},       {"name", name},
               {"size", size}, {"sha256", sha256_of(digit)}, {"sha512", sha512_of(digit)},
               {"url", url}};
  // Linux packages need a signature and a key address beside the package, with .sig and .pub added
  // to its address. Extensions take neither: a key address on the Linux one is refused in
  // FileEntries.
  if (platform == "linux-x64" && kind != "vscode") {
    file["signature_url"] = url + ".sig";
    file["key_url"] = url + ".pub";
  }
  return file;
}

// Builds the installer member of a Windows entry. The version goes into the file name, and the
// name must equal the last segment of the address, so both come from the same string. The platform
// is fixed because a setup on a Linux entry is refused.
json setup(const std::string& setup_name, std::uint64_t size, char digit) {
  const std::string name = setup_name + "-1.2.3.exe";
  return {{"name", name},
          {"url", root + "/kiv-code/1.2.3/win32-x64/" + name},
          {"size", size},
          {"sha256", sha256_of(digit)},
          {"sha512", sha512_of(digit)}};
}

// Builds one member of updaters. The name joins version, platform and suffix, for example ending
// in -1.2.3-win32-x64.msi, and the signature is a text derived from the same parts, here
// sig-win32-x64.msi. There is no SHA-512 in this shape.
json updater(const std::string& platform, const std::string& suffix, std::uint64_t size,
             char digit) {
  const std::string name = "varnu-desktop-1.2.3-" + platform + suffix;
  return {{"name", name},
          {"url", base + "/1.2.3/" + platform + "/" + name},
          {"signature", "sig-" + platform + suffix},
          {"size", size},
          {"sha256", sha256_of(digit)}};
}

// Entry indices of the baseline.
enum Entry {
  // The values are positions in the files list of baseline(), starting at 0, so the order here and
  // the order there must be changed together. BuildCandidate also uses them to index the entries
  // after reading.
  win_desktop,
  win_terminal,
  linux_terminal,
  linux_desktop,
  mac_terminal,
  mac_desktop,
  intel_mac_vscode,
  linux_vscode,
};

// A valid manifest with an entry for every kind a platform takes.
json baseline() {
  // Sizes and digits differ between the artifacts of the manifest, so a selection that picks the
  // wrong one shows up in the comparison of candidates.
  json win_desktop_entry = package("desktop", "win32-x64", "KivCode-Desktop.zip", 5000, '1');
  win_desktop_entry["setup"] = setup("KivCode-Desktop-Setup", 4096, '2');
  win_desktop_entry["updaters"] = {
      {"windows-x86_64-nsis", updater("win32-x64", ".exe", 6000, '3')},
      {"windows-x86_64-msi", updater("win32-x64", ".msi", 7000, '4')},
  };
  json win_terminal_entry = package("terminal", "win32-x64", "KivCode-Terminal.zip", 8000, '5');
  // The terminal setup has another base name than the desktop one; exchanging the two is refused
  // in SetupArtifacts.
  win_terminal_entry["setup"] = setup("KivCode-Setup", 9000, '6');
  json linux_desktop_entry = package("desktop", "linux-x64", "kiv-code-desktop.tar.gz", 10000, '7');
  linux_desktop_entry["updaters"] = {
      {"linux-x86_64-appimage", updater("linux-x64", ".AppImage", 11000, '8')}};
  json mac_desktop_entry = package("desktop", "darwin-arm64", "kiv-code-desktop.dmg", 12000, '9');
  mac_desktop_entry["updaters"] = {
      {"darwin-aarch64", updater("darwin-arm64", ".app.tar.gz", 13000, 'e')}};
  // The two extensions share one file name, which is allowed because they are for different
  // platforms. For darwin-x64 the extension is the sole entry, which the tests use to get a valid
  // manifest without a candidate.
  return {
      {"schema", 1},
      {"product", "kiv-code"},
      {"version", "1.2.3"},
      {"min_version", "1.0.0"},
      {"files",
       {win_desktop_entry, win_terminal_entry,
        package("terminal", "linux-x64", "kiv-code-terminal.tar.gz", 14000, 'f'),
        linux_desktop_entry, package("terminal", "darwin-arm64", "kiv-code.dmg", 15000, '0'),
        mac_desktop_entry, package("vscode", "darwin-x64", "kiv-code.vsix", 16000, 'c'),
        package("vscode", "linux-x64", "kiv-code.vsix", 17000, 'd')}},
      {"legal", baseline_legal()},
  };
}

// Returns a reference into the manifest, so assigning through it changes the manifest. Adding an
// entry to files can move the list and leave such a reference dangling.
json& file(json& manifest, Entry entry) {
  return manifest["files"][static_cast<std::size_t>(entry)];
}

// Gives an entry another name, with the addresses that follow from it.
void rename(json& entry, const std::string& name) {
  // Keeps the addresses in step, so that a row about names is judged by the name and not by an
  // address that no longer matches. Entries without signature or key address do not gain one.
  const std::string url = base + "/1.2.3/" + entry["platform"].get<std::string>() + "/" + name;
  entry["name"] = name;
  entry["url"] = url;
  if (entry.contains("signature_url")) entry["signature_url"] = url + ".sig";
  if (entry.contains("key_url")) entry["key_url"] = url + ".pub";
}

// "RAW(text)" stands for a literal that a JSON value cannot hold (a number past 2^64).
json raw(const std::string& text) {
  // The result is an ordinary JSON string until run() takes off the quotes and the marker. The
  // text must not contain a closing parenthesis, which would end the match early, or characters
  // that JSON escapes when written.
  return "RAW(" + text + ")";
}

// The manifest as fetched: written out and read back with the program's reader.
std::expected<ReleaseSelection, SetupFailure> run(const json& manifest, Surface surface,
                                                  Platform platform,
                                                  const std::string& base_url = base) {
  // The pattern covers the quotes as well, so "RAW(1.0)" in the dumped text becomes the bare
  // number 1.0. By default dump() throws on text that is not valid UTF-8, so changed names have to
  // hold complete byte sequences.
  const std::string text =
      std::regex_replace(manifest.dump(), std::regex(R"re("RAW\(([^)]*)\)")re"), "$1");
  auto value = utils::parse_json_value(text);
  if (!value) {
    // A text that does not parse is a mistake in the test itself. Besides the recorded failure,
    // Other is returned, so that a row expecting Manifest cannot pass by accident.
    ADD_FAILURE() << "test manifest does not parse: " << text;
    return std::unexpected(SetupFailure::Other);
  }
  return process_manifest(std::move(*value), base_url, surface, platform);
}

// The expected block comes from read_legal, the program's own reader. Comparing with it shows that
// the block is carried into the candidate unchanged, not that the reader is right.
Legal expected_legal() {
  auto legal = release_setup::read_legal(baseline_legal());
  EXPECT_TRUE(legal);
  return *legal;
}

// The expected result for a package or a setup. Updater entries have no SHA-512, so for them the
// field is expected to be empty; updater_candidate then fills in the updater member.
DownloadCandidate candidate(const std::string& name, const std::string& url, char digit,
                            std::uint64_t size, bool updater = false) {
  return DownloadCandidate{.version = "1.2.3",
                           .name = name,
                           .url = url,
                           .sha256 = sha256_of(digit),
                           .sha512 = updater ? "" : sha512_of(digit),
                           .size = size,
                           .legal = expected_legal(),
                           .updater = std::nullopt};
}

// Takes both platform and key because the two are spelled differently: linux-x64 in names and
// addresses, linux-x86_64-appimage as the member of updaters.
DownloadCandidate updater_candidate(const std::string& platform, const std::string& key,
                                    const std::string& suffix, char digit, std::uint64_t size) {
  const std::string name = "varnu-desktop-1.2.3-" + platform + suffix;
  const std::string url = base + "/1.2.3/" + platform + "/" + name;
  DownloadCandidate expected = candidate(name, url, digit, size, true);
  // The candidate carries a small JSON record for the updater: platforms holds the one key with
  // its signature and url, and version stands beside it. The text is pieced together from raw
  // strings, so the inserted values must need no JSON escaping.
  expected.updater =
      json::parse(R"({"platforms": {")" + key + R"(": {"signature": "sig-)" + platform + suffix +
                  R"(", "url": ")" + url + R"("}}, "version": "1.2.3"})");
  return expected;
}

TEST(ManifestSelection, EverySurfaceAndPlatformTakesItsPackage) {
  struct Case {
    Surface surface;
    Platform platform;
    // Without a value, the manifest must still be accepted but offer nothing for this pair.
    std::optional<DownloadCandidate> expected;
  };
  const Case cases[] = {
      {Surface::Desktop, Platform::Win32X64,
       candidate("KivCode-Desktop-Setup-1.2.3.exe",
                 root + "/kiv-code/1.2.3/win32-x64/KivCode-Desktop-Setup-1.2.3.exe", '2', 4096)},
      {Surface::Terminal, Platform::Win32X64,
       candidate("KivCode-Setup-1.2.3.exe",
                 root + "/kiv-code/1.2.3/win32-x64/KivCode-Setup-1.2.3.exe", '6', 9000)},
      {Surface::Terminal, Platform::LinuxX64,
       candidate("kiv-code-terminal.tar.gz", base + "/1.2.3/linux-x64/kiv-code-terminal.tar.gz",
                 'f', 14000)},
      {Surface::Terminal, Platform::DarwinArm64,
       candidate("kiv-code.dmg", base + "/1.2.3/darwin-arm64/kiv-code.dmg", '0', 15000)},
      {Surface::Desktop, Platform::LinuxX64,
       updater_candidate("linux-x64", "linux-x86_64-appimage", ".AppImage", '8', 11000)},
      {Surface::Desktop, Platform::DarwinArm64,
       updater_candidate("darwin-arm64", "darwin-aarch64", ".app.tar.gz", 'e', 13000)},
      {Surface::DesktopNsis, Platform::Win32X64,
       updater_candidate("win32-x64", "windows-x86_64-nsis", ".exe", '3', 6000)},
      {Surface::DesktopMsi, Platform::Win32X64,
       updater_candidate("win32-x64", "windows-x86_64-msi", ".msi", '4', 7000)},
      // No terminal or desktop package exists for darwin-x64.
      {Surface::Terminal, Platform::DarwinX64, std::nullopt},
      {Surface::Desktop, Platform::DarwinX64, std::nullopt},
      {Surface::DesktopMsi, Platform::DarwinX64, std::nullopt},
  };
  for (const Case& c : cases) {
    // The surface appears in a failure message as its number, the platform by its name.
    SCOPED_TRACE(static_cast<int>(c.surface));
    SCOPED_TRACE(release_setup::platform_name(c.platform));
    const auto selection = run(baseline(), c.surface, c.platform);
    // A refused manifest ends the whole test here, so the cases after it do not run.
    ASSERT_TRUE(selection);
    // Compares the complete candidate, legal block and updater record included, so an extra or
    // missing field fails as well.
    EXPECT_EQ(selection->candidate, c.expected);
    EXPECT_EQ(selection->version, (ReleaseVersion{1, 2, 3}));
    EXPECT_EQ(selection->min_version, (ReleaseVersion{1, 0, 0}));
  }
}

// Differs from DesktopMsi on darwin-x64 in the table above, which yields no candidate: that
// platform has no desktop entry to pick, while Linux and darwin-arm64 have one, which is then
// refused. build_candidate calls the pair a Platform failure; process_manifest reports Manifest.
TEST(ManifestSelection, AnUpdaterSurfaceOnAnotherPlatformRefusesTheManifest) {
  // The desktop entry for Linux exists, but the Windows updater surfaces serve only Windows.
  EXPECT_EQ(run(baseline(), Surface::DesktopNsis, Platform::LinuxX64),
            std::unexpected(SetupFailure::Manifest));
  EXPECT_EQ(run(baseline(), Surface::DesktopMsi, Platform::DarwinArm64),
            std::unexpected(SetupFailure::Manifest));
}

// NoCandidate is a success that offers nothing. Invalid means SetupFailure::Manifest exactly, so a
// row that fails for another reason does not pass.
enum class Outcome { Candidate, NoCandidate, Invalid };

// One row of a rule table. The defaults select the Windows desktop setup, so a row that damages a
// Linux or macOS entry and expects Invalid shows that entries are checked even when they are not
// selected.
struct RuleCase {
  const char* name;
  // Edits the manifest in place, before it is written out as text.
  std::function<void(json&)> change;
  Outcome outcome;
  Surface surface = Surface::Desktop;
  Platform platform = Platform::Win32X64;
};

// Runs one row. The assertions leave this function and not the calling test, so the rows after a
// failed one are still run.
void check(const RuleCase& c, const std::string& base_url = base) {
  SCOPED_TRACE(c.name);
  // Built anew for the row, so one change cannot leak into the next.
  json manifest = baseline();
  c.change(manifest);
  const auto selection = run(manifest, c.surface, c.platform, base_url);
  switch (c.outcome) {
    case Outcome::Candidate:
      ASSERT_TRUE(selection);
      EXPECT_TRUE(selection->candidate);
      break;
    case Outcome::NoCandidate:
      ASSERT_TRUE(selection);
      EXPECT_FALSE(selection->candidate);
      break;
    case Outcome::Invalid:
      // Compares with the error itself; a manifest that was accepted is unequal to it and fails
      // the row.
      EXPECT_EQ(selection, std::unexpected(SetupFailure::Manifest));
      break;
  }
}

TEST(ManifestRules, HeaderAndShape) {
  // Two schema numbers are chosen to wrap round to the valid 1: 4294967297 is 2^32 + 1 and
  // 18446744073709551617 is 2^64 + 1. A reader that cut them to 32 or 64 bits would accept them.
  // The version rows show that the minimum may equal the version 1.2.3 but not exceed it.
  const RuleCase cases[] = {
      {"unnamed members are ignored",
       [](json& m) {
         // 1.5e300 is large but still fits a double. A number that does not, such as 1e400, stops
         // the parsing even in an ignored member, as the next test shows.
         m["extra"] = {{"x", raw("[1.5e300, -2, null, {}]")}};
       },
       Outcome::Candidate},

      {"version equal to the minimum", [](json& m) { m["min_version"] = "1.2.3"; },
       Outcome::Candidate},
      {"version below the minimum", [](json& m) { m["min_version"] = "1.2.4"; }, Outcome::Invalid},
      {"minimum version null", [](json& m) { m["min_version"] = nullptr; }, Outcome::Invalid},
      {"minimum version not a version", [](json& m) { m["min_version"] = "1.0"; },
       Outcome::Invalid},
      {"version not a version", [](json& m) { m["version"] = "1.2.3-beta"; }, Outcome::Invalid},
      {"version missing", [](json& m) { m.erase("version"); }, Outcome::Invalid},
      {"schema 2", [](json& m) { m["schema"] = 2; }, Outcome::Invalid},
      {"schema 1.0", [](json& m) { m["schema"] = raw("1.0"); }, Outcome::Invalid},
      {"schema -1", [](json& m) { m["schema"] = -1; }, Outcome::Invalid},
      {"schema as text", [](json& m) { m["schema"] = "1"; }, Outcome::Invalid},
      {"schema past 32 bits", [](json& m) { m["schema"] = 4294967297u; }, Outcome::Invalid},
      {"schema past 2^64", [](json& m) { m["schema"] = raw("18446744073709551617"); },
       Outcome::Invalid},
      {"product in another case", [](json& m) { m["product"] = "Kiv-Code"; }, Outcome::Invalid},
      {"no files", [](json& m) { m["files"] = json::array(); }, Outcome::Invalid},
      {"files not a list", [](json& m) { m["files"] = json::object(); }, Outcome::Invalid},
      {"no legal block", [](json& m) { m.erase("legal"); }, Outcome::Invalid},
      {"legal block null", [](json& m) { m["legal"] = nullptr; }, Outcome::Invalid},
      {"a manifest that is a list",
       [](json& m) {
         // The values stand in the order schema, product, version, min_version, files; there is no
         // legal block after them.
         m = json::array({1, "kiv-code", "1.2.3", "1.0.0", m["files"]});
       },
       Outcome::Invalid},
      {"a manifest that is a number", [](json& m) { m = 1; }, Outcome::Invalid},
      {"a file entry given as a list",
       [](json& m) {
         json& f = file(m, linux_terminal);
         // An entry may be a list whose positions replace the member names. The right side copies
         // the members into a new array before f is overwritten, so reading from f here is in
         // order.
         f = json::array({f["kind"], f["platform"], f["name"], f["size"], f["sha256"], f["sha512"],
                          f["url"], f["signature_url"], f["key_url"]});
       },
       Outcome::Candidate},
      {"a file entry list with one element too many",
       [](json& m) {
         json& f = file(m, linux_vscode);
         // An entry has eleven positions: the nine above, then setup, here null, and updaters,
         // here an empty object. The final 1 is the twelfth.
         f = json::array({f["kind"], f["platform"], f["name"], f["size"], f["sha256"], f["sha512"],
                          f["url"], "a", "b", nullptr, json::object(), 1});
       },
       Outcome::Invalid},
      {"a bad third file entry", [](json& m) { file(m, linux_terminal)["size"] = "1"; },
       Outcome::Invalid},
  };
  for (const RuleCase& c : cases) check(c);
}

// A parsed value holds neither, so a manifest with one anywhere does not read (and the flow
// counts the reading error as an invalid manifest).
TEST(ManifestRules, ANumberBeyondADoubleOrAnUnpairedSurrogateAnywhereDoesNotRead) {
  // dump() writes no blanks and this is the exact text it produces, so it can mark the place where
  // the extra member goes in.
  const std::string schema = R"("schema":1)";
  for (const auto& [extra, error] :
       {std::pair{std::string(R"("x":["\udc00"],)"), JsonReadError::UnpairedSurrogate},
        std::pair{std::string(R"("x":{"y":1e400},)"), JsonReadError::OutOfRange}}) {
    SCOPED_TRACE(extra);
    std::string text = baseline().dump();
    ASSERT_NE(text.find(schema), std::string::npos);
    // The extra text ends with a comma and goes in front of the schema member, which keeps the
    // object well formed. It is added to the text because a json value could not hold it.
    text.insert(text.find(schema), extra);
    EXPECT_EQ(utils::parse_json_value(text), std::unexpected(error));
  }
}

// Leaving min_version out is allowed and gives 0.0.0, whereas a null in its place is refused in
// HeaderAndShape.
TEST(ManifestRules, MinimumVersionAbsentIsZero) {
  json manifest = baseline();
  manifest.erase("min_version");
  const auto selection = run(manifest, Surface::Desktop, Platform::Win32X64);
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->min_version, (ReleaseVersion{0, 0, 0}));
}

TEST(ManifestRules, FileEntries) {
  // The limits are tested on both sides. Names may have 128 bytes: 123 letters and the five of
  // .vsix pass, 124 and five do not. Sizes run from 1 to 999999999999, and 100.0 is refused
  // although its value is whole. Many rows damage the Linux extension, which the default selection
  // does not use.
  const RuleCase cases[] = {
      // Enumerations.
      {"kind as a one-member object",
       [](json& m) {
         // The reader also takes a kind written as an object with one member, the name of the
         // kind, whose value is null. The rows below refuse another value, no member and two
         // members.
         file(m, win_desktop)["kind"] = {{"desktop", nullptr}};
       },
       Outcome::Candidate},
      {"kind in another case", [](json& m) { file(m, win_desktop)["kind"] = "Desktop"; },
       Outcome::Invalid},
      {"kind object with a value",
       [](json& m) {
         file(m, win_desktop)["kind"] = {{"desktop", 1}};
       },
       Outcome::Invalid},
      {"kind empty object", [](json& m) { file(m, win_desktop)["kind"] = json::object(); },
       Outcome::Invalid},
      {"kind object with two members",
       [](json& m) {
         file(m, win_desktop)["kind"] = {{"desktop", nullptr}, {"vscode", nullptr}};
       },
       Outcome::Invalid},
      {"unknown platform", [](json& m) { file(m, linux_vscode)["platform"] = "linux-arm64"; },
       Outcome::Invalid},
      {"unnamed member in an entry", [](json& m) { file(m, win_desktop)["notes"] = "x"; },
       Outcome::Candidate},
      // Names and their endings.
      {"darwin-arm64 terminal as .tar.gz",
       [](json& m) { rename(file(m, mac_terminal), "kiv-code.tar.gz"); }, Outcome::Candidate},
      {"darwin-arm64 desktop as .tar.gz",
       [](json& m) { rename(file(m, mac_desktop), "kiv-code.tar.gz"); }, Outcome::Invalid},
      {"darwin-x64 terminal entry", [](json& m) { file(m, intel_mac_vscode)["kind"] = "terminal"; },
       Outcome::Invalid},
      {"linux terminal as .zip", [](json& m) { rename(file(m, linux_terminal), "kiv.zip"); },
       Outcome::Invalid},
      {"the ending alone", [](json& m) { rename(file(m, linux_vscode), ".vsix"); },
       Outcome::Invalid},
      {"name of 128 bytes",
       [](json& m) { rename(file(m, linux_vscode), std::string(123, 'k') + ".vsix"); },
       Outcome::Candidate},
      {"name of 129 bytes",
       [](json& m) { rename(file(m, linux_vscode), std::string(124, 'k') + ".vsix"); },
       Outcome::Invalid},
      {"name starting with a dash", [](json& m) { rename(file(m, linux_vscode), "-k.vsix"); },
       Outcome::Invalid},
      {"name with a space", [](json& m) { rename(file(m, linux_vscode), "k k.vsix"); },
       Outcome::Invalid},
      {"name with a non-ASCII letter",
       [](json& m) { rename(file(m, linux_vscode), "k\xc3\xa9.vsix"); }, Outcome::Invalid},
      {"name with a slash", [](json& m) { rename(file(m, linux_vscode), "a/k.vsix"); },
       Outcome::Invalid},
      {"names that differ in case on one platform",
       [](json& m) { rename(file(m, linux_desktop), "KIV-code-terminal.tar.gz"); },
       Outcome::Invalid},
      {"one name on two platforms",
       [](json& m) {
         // Both extensions get the same name to show that names must differ within one platform
         // only. The row before it shows that letter case does not make names different there.
         rename(file(m, linux_vscode), "same.vsix");
         rename(file(m, intel_mac_vscode), "same.vsix");
       },
       Outcome::Candidate},
      {"two entries of one kind and platform",
       [](json& m) {
         // A copy, not a reference, so the rename leaves the original entry as it is and the push
         // into files is harmless to it.
         json twin = file(m, linux_terminal);
         // With a name of its own, the twin repeats just the kind and platform of the first entry,
         // and that is the reason for the refusal.
         rename(twin, "other.tar.gz");
         m["files"].push_back(twin);
       },
       Outcome::Invalid},
      // Sizes and digests.
      {"size 0", [](json& m) { file(m, linux_vscode)["size"] = 0; }, Outcome::Invalid},
      {"largest size", [](json& m) { file(m, linux_vscode)["size"] = 999999999999u; },
       Outcome::Candidate},
      {"size above the limit", [](json& m) { file(m, linux_vscode)["size"] = 1000000000000u; },
       Outcome::Invalid},
      {"size -1", [](json& m) { file(m, linux_vscode)["size"] = -1; }, Outcome::Invalid},
      {"size with a fraction", [](json& m) { file(m, linux_vscode)["size"] = raw("100.0"); },
       Outcome::Invalid},
      {"size 2^64 - 1",
       [](json& m) { file(m, linux_vscode)["size"] = raw("18446744073709551615"); },
       Outcome::Invalid},
      {"size past 2^64",
       [](json& m) { file(m, linux_vscode)["size"] = raw("18446744073709551616"); },
       Outcome::Invalid},
      {"uppercase SHA-256 digit",
       [](json& m) { file(m, linux_vscode)["sha256"] = "A" + sha256_of('1').substr(1); },
       Outcome::Invalid},
      {"short SHA-256", [](json& m) { file(m, linux_vscode)["sha256"] = sha256_of('1').substr(1); },
       Outcome::Invalid},
      {"SHA-512 of a SHA-256's length",
       [](json& m) { file(m, linux_vscode)["sha512"] = sha256_of('1'); }, Outcome::Invalid},
      {"uppercase SHA-512 digit",
       [](json& m) { file(m, linux_vscode)["sha512"] = sha512_of('1').substr(1) + "F"; },
       Outcome::Invalid},
      // Addresses.
      {"package address elsewhere",
       [](json& m) {
         // Version, platform and name are right; only the product segment after root is another.
         file(m, linux_vscode)["url"] = root + "/other/1.2.3/linux-x64/kiv-code.vsix";
       },
       Outcome::Invalid},
      {"package address of another version",
       [](json& m) { file(m, linux_vscode)["url"] = base + "/1.2.2/linux-x64/kiv-code.vsix"; },
       Outcome::Invalid},
      {"unselected Linux entry without key address",
       [](json& m) { file(m, linux_terminal).erase("key_url"); }, Outcome::Invalid},
      {"signature address not beside the package",
       [](json& m) { file(m, linux_terminal)["signature_url"] = base + "/x.sig"; },
       Outcome::Invalid},
      {"signature address null",
       [](json& m) { file(m, linux_terminal)["signature_url"] = nullptr; }, Outcome::Invalid},
      {"signature address on Windows",
       [](json& m) {
         // The address has the form that a Linux package would need, so it is refused for being on
         // a Windows entry.
         file(m, win_terminal)["signature_url"] =
             file(m, win_terminal)["url"].get<std::string>() + ".sig";
       },
       Outcome::Invalid},
      {"key address on a Linux extension",
       [](json& m) {
         // The address is well formed here too; an extension takes no key address even on Linux.
         file(m, linux_vscode)["key_url"] =
             file(m, linux_vscode)["url"].get<std::string>() + ".pub";
       },
       Outcome::Invalid},
  };
  for (const RuleCase& c : cases) check(c);
}

TEST(ManifestRules, SetupArtifacts) {
  // Desktop on Windows is served by the setup, so an entry without one is valid but gives no
  // candidate, although its updaters are still there. The size limit is 512 MiB, 512 * 1024 * 1024
  // = 536870912 bytes, and one byte more is refused.
  const RuleCase cases[] = {
      {"setup null is no setup", [](json& m) { file(m, win_desktop)["setup"] = nullptr; },
       Outcome::NoCandidate},
      {"no setup", [](json& m) { file(m, win_desktop).erase("setup"); }, Outcome::NoCandidate},
      {"setup given as a list",
       [](json& m) {
         // The list form of a setup has the order name, url, size, sha256, sha512, which is not
         // the order of a package entry.
         json& s = file(m, win_desktop)["setup"];
         s = json::array({s["name"], s["url"], s["size"], s["sha256"], s["sha512"]});
       },
       Outcome::Candidate},
      {"setup on Linux",
       [](json& m) { file(m, linux_desktop)["setup"] = file(m, win_desktop)["setup"]; },
       Outcome::Invalid},
      {"setup on a Windows extension",
       [](json& m) {
         // The baseline has no Windows extension, so the row adds one and gives it a setup that is
         // valid on the desktop entry.
         json entry = package("vscode", "win32-x64", "kiv-code.vsix", 100, '1');
         entry["setup"] = file(m, win_desktop)["setup"];
         m["files"].push_back(entry);
       },
       Outcome::Invalid},
      {"setup of the other flavour",
       [](json& m) { file(m, win_desktop)["setup"] = file(m, win_terminal)["setup"]; },
       Outcome::Invalid},
      {"setup address elsewhere",
       [](json& m) {
         // base already ends with the product segment, so it appears twice in this address.
         file(m, win_desktop)["setup"]["url"] =
             base + "/kiv-code/1.2.3/win32-x64/KivCode-Desktop-Setup-1.2.3.exe";
       },
       Outcome::Invalid},
      {"setup name not the address's last segment",
       [](json& m) { file(m, win_desktop)["setup"]["name"] = "KivCode-Desktop-Setup.exe"; },
       Outcome::Invalid},
      {"setup of 512 MiB", [](json& m) { file(m, win_desktop)["setup"]["size"] = 536870912; },
       Outcome::Candidate},
      {"setup above 512 MiB", [](json& m) { file(m, win_desktop)["setup"]["size"] = 536870913; },
       Outcome::Invalid},
      {"setup size 0", [](json& m) { file(m, win_desktop)["setup"]["size"] = 0; },
       Outcome::Invalid},
      {"setup size past 2^64",
       [](json& m) { file(m, win_desktop)["setup"]["size"] = raw("36893488147419103232"); },
       Outcome::Invalid},
      {"setup SHA-512 uppercase",
       [](json& m) { file(m, win_desktop)["setup"]["sha512"] = std::string(128, 'F'); },
       Outcome::Invalid},
      {"setup missing its SHA-512", [](json& m) { file(m, win_desktop)["setup"].erase("sha512"); },
       Outcome::Invalid},
      {"unselected Windows terminal setup bad",
       [](json& m) { file(m, win_terminal)["setup"]["sha256"] = "x"; }, Outcome::Invalid},
  };
  for (const RuleCase& c : cases) check(c);
}

TEST(ManifestRules, Updaters) {
  // The default selection takes the setup, so these rows test whether updaters are valid and not
  // which one is chosen; that is why an empty object still gives a candidate. Null is refused
  // here, while a null setup counts as absent.
  const RuleCase cases[] = {
      {"empty updaters", [](json& m) { file(m, win_desktop)["updaters"] = json::object(); },
       Outcome::Candidate},
      {"updaters null", [](json& m) { file(m, win_desktop)["updaters"] = nullptr; },
       Outcome::Invalid},
      {"updaters a list", [](json& m) { file(m, win_desktop)["updaters"] = json::array(); },
       Outcome::Invalid},
      {"unknown Windows updater key",
       [](json& m) {
         // The entry follows the usual pattern with the suffix .zip, so what is wrong is the key,
         // which is not one of the known Windows ones.
         file(m, win_desktop)["updaters"]["windows-x86_64-zip"] =
             updater("win32-x64", ".zip", 100, '1');
       },
       Outcome::Invalid},
      {"Linux updater key on Windows",
       [](json& m) {
         // The copied entry is valid where it comes from; the key does not belong to the platform
         // of the entry it is put into.
         file(m, win_desktop)["updaters"]["linux-x86_64-appimage"] =
             file(m, linux_desktop)["updaters"]["linux-x86_64-appimage"];
       },
       Outcome::Invalid},
      {"updater on a terminal entry",
       [](json& m) { file(m, win_terminal)["updaters"] = file(m, win_desktop)["updaters"]; },
       Outcome::Invalid},
      {"updater on darwin-x64",
       [](json& m) {
         // The intel Mac entry is an extension, and no updater is accepted there, whatever the
         // member holds.
         file(m, intel_mac_vscode)["updaters"] = {{"darwin-x86_64", json::object()}};
       },
       Outcome::Invalid},
      {"updater entry not an object",
       [](json& m) { file(m, win_desktop)["updaters"]["windows-x86_64-msi"] = "x"; },
       Outcome::Invalid},
      {"updater name of another platform",
       [](json& m) {
         // The suffix fits the key, but the platform inside the name is that of Linux.
         file(m, win_desktop)["updaters"]["windows-x86_64-msi"]["name"] =
             "varnu-desktop-1.2.3-linux-x64.msi";
       },
       Outcome::Invalid},
      {"updater address elsewhere",
       [](json& m) {
         file(m, win_desktop)["updaters"]["windows-x86_64-msi"]["url"] = base + "/x.msi";
       },
       Outcome::Invalid},
      {"updater signature a blank",
       [](json& m) { file(m, win_desktop)["updaters"]["windows-x86_64-msi"]["signature"] = " "; },
       Outcome::Invalid},
      {"updater signature an ideographic space and a line separator",
       [](json& m) {
         // The UTF-8 bytes of U+3000 and U+2028. A signature of nothing but white space counts as
         // blank, and that includes white space outside ASCII.
         file(m, win_desktop)["updaters"]["windows-x86_64-msi"]["signature"] =
             "\xe3\x80\x80\xe2\x80\xa8";
       },
       Outcome::Invalid},
      {"updater signature with blanks around",
       [](json& m) {
         // Blanks around other text are accepted: the rule is against a signature that is blank as
         // a whole.
         file(m, win_desktop)["updaters"]["windows-x86_64-msi"]["signature"] = " s\t";
       },
       Outcome::Candidate},
      {"updater signature missing",
       [](json& m) { file(m, win_desktop)["updaters"]["windows-x86_64-msi"].erase("signature"); },
       Outcome::Invalid},
      {"updater of 512 MiB",
       [](json& m) { file(m, win_desktop)["updaters"]["windows-x86_64-msi"]["size"] = 536870912; },
       Outcome::Candidate},
      {"updater above 512 MiB",
       [](json& m) { file(m, win_desktop)["updaters"]["windows-x86_64-msi"]["size"] = 536870913; },
       Outcome::Invalid},
      {"updater size past 2^64",
       [](json& m) {
         // This is 2^64, one more than an unsigned 64-bit integer can hold; cut to 64 bits it
         // would be 0.
         file(m, win_desktop)["updaters"]["windows-x86_64-msi"]["size"] =
             raw("18446744073709551616");
       },
       Outcome::Invalid},
      {"updater size as text",
       [](json& m) { file(m, win_desktop)["updaters"]["windows-x86_64-msi"]["size"] = "7000"; },
       Outcome::Invalid},
      {"updater SHA-256 uppercase",
       [](json& m) {
         file(m, win_desktop)["updaters"]["windows-x86_64-msi"]["sha256"] = std::string(64, 'A');
       },
       Outcome::Invalid},
      {"unnamed member in an updater entry",
       [](json& m) {
         // The value goes in as a bare number. Members that the reader does not know are ignored
         // in an updater entry too, whatever their type.
         file(m, win_desktop)["updaters"]["windows-x86_64-msi"]["extra"] = raw("-1.5e99");
       },
       Outcome::Candidate},
      // The updater surfaces select only an entry that has their member.
      {"no msi updater",
       [](json& m) { file(m, win_desktop)["updaters"].erase("windows-x86_64-msi"); },
       Outcome::NoCandidate, Surface::DesktopMsi},
      {"no AppImage updater", [](json& m) { file(m, linux_desktop).erase("updaters"); },
       Outcome::NoCandidate, Surface::Desktop, Platform::LinuxX64},
  };
  for (const RuleCase& c : cases) check(c);
}

TEST(ManifestRules, LegalBlock) {
  // The return type has to be written out. Without it the lambda would return a copy, and the rows
  // would change that copy and leave the manifest valid.
  auto license_ko = [](json& m) -> json& { return m["legal"]["license"]["text"]["ko"]; };
  // The terms revision and both text addresses that name it.
  auto terms_revision = [](std::string revision) {
    // The inner lambda keeps its own copy of the revision, because it runs in check(), long after
    // terms_revision has returned.
    return [revision](json& m) {
      m["legal"]["terms"]["revision"] = revision;
      // Both languages have to move, since a text address that names another revision is refused
      // by itself.
      for (const char* lang : {"ko", "en"}) {
        m["legal"]["terms"]["text"][lang]["url"] =
            root + "/legal/" + revision + "/" + lang + "/beta-terms.txt";
      }
    };
  };
  // Limits are again tested at the last accepted byte and the one after: notices may have 8 MiB =
  // 8388608 bytes, a license or terms text 256 KiB = 262144. A terms revision may have 64 bytes of
  // lowercase letters, digits and hyphens.
  const RuleCase cases[] = {
      {"unnamed member in the legal block", [](json& m) { m["legal"]["more"] = 1; },
       Outcome::Candidate},
      {"license revision uppercase",
       [](json& m) { m["legal"]["license"]["revision"] = std::string(64, 'A'); }, Outcome::Invalid},
      {"terms revision of 64 bytes", terms_revision(std::string(64, 'r')), Outcome::Candidate},
      {"terms revision of 65 bytes", terms_revision(std::string(65, 'r')), Outcome::Invalid},
      // The text addresses follow the revision, so only the revision's own letters decide.
      {"terms revision with an uppercase letter", terms_revision("2025-01-RC1"), Outcome::Invalid},
      {"terms revision with a dot", terms_revision("2025.01-rc1"), Outcome::Invalid},
      {"terms revision of digits and hyphens", terms_revision("2025-01-01"), Outcome::Candidate},
      {"terms revision empty", [](json& m) { m["legal"]["terms"]["revision"] = ""; },
       Outcome::Invalid},
      {"notices address under another digest",
       [](json& m) { m["legal"]["notices"]["sha256"] = sha256_of('c'); }, Outcome::Invalid},
      {"notices of 8 MiB", [](json& m) { m["legal"]["notices"]["size"] = 8388608; },
       Outcome::Candidate},
      {"notices above 8 MiB", [](json& m) { m["legal"]["notices"]["size"] = 8388609; },
       Outcome::Invalid},
      {"notices empty", [](json& m) { m["legal"]["notices"]["size"] = 0; }, Outcome::Invalid},
      {"notices size past 2^64",
       [](json& m) { m["legal"]["notices"]["size"] = raw("18446744073709551616"); },
       Outcome::Invalid},
      {"license text of 256 KiB", [=](json& m) { license_ko(m)["size"] = 262144; },
       Outcome::Candidate},
      {"license text above 256 KiB", [=](json& m) { license_ko(m)["size"] = 262145; },
       Outcome::Invalid},
      {"license text digest other than the revision",
       [=](json& m) { license_ko(m)["sha256"] = sha256_of('9'); }, Outcome::Invalid},
      {"license page not the text's address",
       [](json& m) { m["legal"]["license"]["page"]["en"] = web + "/en/license"; },
       Outcome::Invalid},
      {"English terms above 256 KiB",
       [](json& m) { m["legal"]["terms"]["text"]["en"]["size"] = 262145; }, Outcome::Invalid},
      {"terms text under another revision",
       [](json& m) {
         // The revision member stays as it was, so the address and the block disagree for Korean
         // while the English text still matches.
         m["legal"]["terms"]["text"]["ko"]["url"] = root + "/legal/2024/ko/beta-terms.txt";
       },
       Outcome::Invalid},
      {"terms page on another host",
       [](json& m) { m["legal"]["terms"]["page"]["ko"] = "https://other.example/ko/beta-terms"; },
       Outcome::Invalid},
      {"privacy page of the other language",
       [](json& m) { m["legal"]["privacy"]["page"]["en"] = web + "/ko/privacy"; },
       Outcome::Invalid},
      {"privacy without English", [](json& m) { m["legal"]["privacy"]["page"].erase("en"); },
       Outcome::Invalid},
      {"notices given as a list",
       [](json& m) {
         // A reference, so the assignment below replaces the notices in the manifest. The list has
         // the order of document(): url, size, sha256.
         json& n = m["legal"]["notices"];
         n = json::array({n["url"], n["size"], n["sha256"]});
       },
       Outcome::Candidate},
      {"notices list with a fourth element",
       [](json& m) {
         json& n = m["legal"]["notices"];
         // A list must have exactly the three positions; surplus elements are not ignored as
         // unnamed members of an object are.
         n = json::array({n["url"], n["size"], n["sha256"], "x"});
       },
       Outcome::Invalid},
      {"bad legal block with no suitable package",
       [](json& m) { m["legal"]["notices"]["size"] = 0; }, Outcome::Invalid, Surface::Desktop,
       Platform::DarwinX64},
  };
  // The last row selects a pair for which the baseline offers nothing. It still expects Invalid,
  // so a bad legal block is refused even when there is nothing to download.
  for (const RuleCase& c : cases) check(c);
}

TEST(ManifestRules, TheBaseMustEndWithTheProductSegment) {
  // Every address moved under another base and no setup artifact: the legal step refuses it.
  json manifest = baseline();
  // Removed so that the setup addresses cannot be the cause of the refusal. Erasing by key does
  // nothing for entries without a setup.
  for (json& entry : manifest["files"]) entry.erase("setup");
  std::string text = manifest.dump();
  // The search position is not moved on after a replacement. The loop still ends, because the new
  // text is shorter than base and is followed by a slash, so the same place does not match again.
  for (std::size_t at = 0; (at = text.find(base, at)) != std::string::npos;) {
    text.replace(at, base.size(), root + "/kiv");
  }
  // The addresses are changed in the text, so this test parses it itself and passes the same new
  // base to process_manifest.
  auto value = utils::parse_json_value(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(
      process_manifest(std::move(*value), root + "/kiv", Surface::Terminal, Platform::LinuxX64),
      std::unexpected(SetupFailure::Manifest));
}

TEST(ManifestRules, APackageAboveWhatASetupMayBeIsRefusedOnlyWhenSelected) {
  // 600 MiB is 629145600 bytes: more than the 512 MiB allowed for a setup or an updater, yet well
  // under the general package limit of 999999999999.
  const auto big = [](json& m) { file(m, linux_terminal)["size"] = 600u * 1024 * 1024; };
  // The Linux terminal package is what this pair would download, so here the lower limit applies.
  check({"selected", big, Outcome::Invalid, Surface::Terminal, Platform::LinuxX64});
  // The same manifest with the default pair, Desktop on Windows: the big package is not chosen,
  // and its size passes the general limit.
  check({"not selected", big, Outcome::Candidate});
}

// Calls build_candidate directly to see the separate reasons. Candidate means that the entry lacks
// the artifact, Manifest that the artifact is malformed, and Platform that the surface is not
// served on that platform.
TEST(BuildCandidate, MissingSourcesAndUnservedPairs) {
  auto value = utils::parse_json_value(baseline().dump());
  ASSERT_TRUE(value);
  auto manifest = release_setup::read_release_manifest(std::move(*value));
  ASSERT_TRUE(manifest);
  // Refers into manifest, which therefore has to live as long as files and the cases below. The
  // entries keep the order of the JSON list, so the Entry values work as indexes.
  const auto& files = manifest->files;
  // A copy, so that removing the setup does not touch the entry in manifest.
  ReleaseFile without_setup = files[win_desktop];
  without_setup.setup.reset();
  ReleaseFile bad_updater = files[linux_desktop];
  // The read entry keeps its updaters as JSON, so a member can lose its address after reading and
  // the gap is met by build_candidate itself.
  bad_updater.updaters["linux-x86_64-appimage"].erase("url");
  struct Case {
    const char* name;
    Surface surface;
    Platform platform;
    // A reference, so the entries named in the cases must outlive the table; the two altered
    // copies and files are declared before it for that.
    const ReleaseFile& file;
    // No value means that a candidate is expected.
    std::optional<SetupFailure> failure;
  };
  const Case cases[] = {
      {"setup surface without setup", Surface::Desktop, Platform::Win32X64, without_setup,
       SetupFailure::Candidate},
      {"updater surface without its member", Surface::DesktopMsi, Platform::Win32X64,
       files[win_terminal], SetupFailure::Candidate},
      {"updater member without address", Surface::Desktop, Platform::LinuxX64, bad_updater,
       SetupFailure::Manifest},
      {"desktop on darwin-x64", Surface::Desktop, Platform::DarwinX64, files[intel_mac_vscode],
       SetupFailure::Platform},
      {"terminal on darwin-x64", Surface::Terminal, Platform::DarwinX64, files[intel_mac_vscode],
       SetupFailure::Platform},
      {"nsis on Linux", Surface::DesktopNsis, Platform::LinuxX64, files[linux_desktop],
       SetupFailure::Platform},
      {"terminal on Linux", Surface::Terminal, Platform::LinuxX64, files[linux_terminal],
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto candidate =
        build_candidate(expected_legal(), c.surface, c.platform, "1.2.3", c.file);
    if (c.failure) {
      EXPECT_EQ(candidate, std::unexpected(*c.failure));
    } else {
      EXPECT_TRUE(candidate);
    }
  }
}

// Calls the record readers on single values and checks which JsonReadError comes back. In a full
// manifest these different errors would end up as one failure, SetupFailure::Manifest.
TEST(ManifestRecords, ReadersRefuseTheWrongShapeWithTheirReason) {
  struct Case {
    const char* name;
    // A call that is put off until the loop, so that a failure carries the name of its case.
    std::function<std::optional<JsonReadError>()> read;
    std::optional<JsonReadError> expected;
  };
  using release_setup::read_document;
  using release_setup::read_release_file;
  const json entry = package("vscode", "linux-x64", "k.vsix", 1, '1');
  // The list form with the seven required positions, from kind to url. The cases below append the
  // optional ones, which start with the signature address. The u suffix makes the library store
  // the size as unsigned, as its parser does for a number without a sign.
  const json entry_list = json::array({"vscode", "linux-x64", "k.vsix", 1u, sha256_of('1'),
                                       sha512_of('1'), base + "/1.2.3/linux-x64/k.vsix"});
  // The two readers return different result types. This reduces both to the error alone, with no
  // value for success, so that they fit in one table.
  auto error_of = [](auto result) -> std::optional<JsonReadError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"document from a list",
       [&] {
         return error_of(read_document(json::array({"u", 1u, "s"})));
       },
       std::nullopt},
      {"document list too long",
       [&] {
         return error_of(read_document(json::array({"u", 1u, "s", 2u})));
       },
       JsonReadError::WrongLength},
      {"document list too short",
       [&] {
         return error_of(read_document(json::array({"u", 1u})));
       },
       JsonReadError::WrongLength},
      {"document without digest",
       [&] {
         // As an object, a missing member is named as such, whereas a list that is too short gives
         // WrongLength.
         return error_of(read_document({{"url", "u"}, {"size", 1u}}));
       },
       JsonReadError::MissingField},
      {"document as text", [&] { return error_of(read_document("u")); },
       JsonReadError::UnexpectedType},
      {"negative size",
       [&] {
         // A negative number has the right type but not the range, so the error differs from the
         // one for a document given as text.
         return error_of(read_document({{"url", "u"}, {"size", -1}, {"sha256", "s"}}));
       },
       JsonReadError::OutOfRange},
      {"entry list without optional fields",
       [&] { return error_of(read_release_file(json(entry_list))); }, std::nullopt},
      {"entry with setup null",
       [&] {
         // The reader takes its argument by move here, so the shared entry is copied first and
         // stays usable for the other cases.
         json e = entry;
         e["setup"] = nullptr;
         return error_of(read_release_file(std::move(e)));
       },
       std::nullopt},
      {"entry list with setup null",
       [&] {
         json e = entry_list;
         // Adds three single elements, the eighth to the tenth: signature address, key address and
         // setup. A null in the place of the setup is read as no setup.
         e.insert(e.end(), {"s", "k", nullptr});
         return error_of(read_release_file(std::move(e)));
       },
       std::nullopt},
      {"entry list with a null key address",
       [&] {
         json e = entry_list;
         // Here the null is the ninth element, the key address. An optional text may be left out
         // but not be null, unlike the setup.
         e.insert(e.end(), {"s", nullptr});
         return error_of(read_release_file(std::move(e)));
       },
       JsonReadError::UnexpectedType},
      {"kind naming no value",
       [&] {
         json e = entry;
         // The type is right, a string, but it names none of the kinds, which is an error of its
         // own.
         e["kind"] = "cli";
         return error_of(read_release_file(std::move(e)));
       },
       JsonReadError::UnknownVariant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(), c.expected);
  }
}

TEST(ManifestRecords, AReadEntryHoldsItsFieldsAndDefaults) {
  const json entry = package("vscode", "linux-x64", "k.vsix", 42, '1');
  // Within this test the local name hides the helper file().
  const auto file = release_setup::read_release_file(json(entry));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, release_setup::PackageKind::Vscode);
  EXPECT_EQ(file->platform, Platform::LinuxX64);
  EXPECT_EQ(file->name, "k.vsix");
  EXPECT_EQ(file->size, 42u);
  EXPECT_EQ(file->sha256, sha256_of('1'));
  EXPECT_EQ(file->sha512, sha512_of('1'));
  EXPECT_EQ(file->url, base + "/1.2.3/linux-x64/k.vsix");
  // An absent optional field reads as no value, not as an empty text.
  EXPECT_EQ(file->signature_url, std::nullopt);
  EXPECT_EQ(file->key_url, std::nullopt);
  EXPECT_EQ(file->setup, std::nullopt);
  // Absent updaters read as an empty object instead, so later code can look for a member without
  // first asking whether there are updaters.
  EXPECT_EQ(file->updaters, json::object());
}

}  // namespace
