// Whole runs of the built setup program as a user starts it: the scripted test dialog at the
// dialog host of a temporary system root, temporary LOCALAPPDATA, USERPROFILE and TMP, the
// local release host behind the CONNECT proxy, and the signed test setup program, started
// through the recording `wine` loader first on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "test-support/files.hpp"
#include "test-support/release_host.hpp"
#include "test-support/setup_child.hpp"
#include "test-support/temp_dir.hpp"
#include "utils/digest.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::OriginReply;
using test_support::OriginRequest;
using test_support::ReleaseHost;
using test_support::SetupAnswer;
using test_support::SetupMachine;

const fs::path setup_program = KIV_SETUP_PROGRAM;
// Compared with the output of dump(), which writes keys in alphabetical order and without spaces,
// so this text has to keep that form.
const std::string installed_reply =
    R"({"code":"","exit":0,"receipt":{"AlreadyInstalled":false,"CleanupPending":false}})";
// The file that stores the highest release the user has accepted. An offer below that version is
// refused.
const std::string floor_name = "Varnu.KivCode.Desktop.highest";

SetupAnswer exits(std::uint32_t status, std::string output) {
  SetupAnswer answer;
  answer.status = status;
  answer.output = std::move(output);
  return answer;
}

SetupAnswer killed_by(int signal) {
  SetupAnswer answer;
  answer.signal = signal;
  return answer;
}

// The name contains the digest of the package, so bytes left over from one package are not taken
// for the start of another.
std::string partial_name(const ReleaseHost& host) {
  return "setup-" + utils::sha256_hex(host.package()) + ".partial";
}

// What a run left for the user to see: the dialog's messages, the exit code and the files.
struct Seen {
  // An offer or reply without a value means that the dialog received no such message. The files
  // are those in the consent directory after the program has ended.
  SetupMachine::Run run;
  std::optional<json> offer;
  std::optional<json> reply;
  std::vector<std::string> files;
};

// Runs the program to its end and sorts out what it left behind. `extra` adds variables to the
// environment, and `program` lets a test start a different build.
Seen run(const SetupMachine& machine, const platform::EnvironmentBlock& extra = {},
         const fs::path& program = setup_program) {
  Seen seen;
  seen.run = machine.run(program, extra);
  EXPECT_FALSE(seen.run.timed_out) << "the program hung";
  const auto messages = machine.dialog_messages();
  for (const auto& message : messages) {
    // Only an offer carries a version, so the key is enough to tell it from a reply. If several
    // messages of a kind arrive, the last one is kept.
    if (message.contains("version")) {
      seen.offer = message;
    } else {
      seen.reply = message;
    }
  }
  seen.files = machine.consent_files();
  return seen;
}

// A receipt that asks for both documents, written before a run so that a failing run shows
// it kept the receipt.
constexpr const char* old_receipt = "old\nold\n5\n";

// Turns a missing file into a visible value, so that a comparison fails with a clear message where
// reading would not work.
std::string read_or_none(const fs::path& path) {
  return fs::exists(path) ? test_support::read_file(path) : std::string("<none>");
}

class SetupE2e : public ::testing::Test {
 protected:
  // A skip here returns from SetUp and keeps the test body from running, so host() is not reached
  // while host_ is empty. That is also why the host is created last and not in the constructor.
  void SetUp() override {
    if (auto program = test_support::windows_setup_program(); !program) {
      GTEST_SKIP() << program.error();
    }
    host_.emplace();
  }

  ReleaseHost& host() { return *host_; }

  std::optional<ReleaseHost> host_;
};

// The one test that passes the started program on to Wine, so it also needs a prepared Wine home.
// It follows a successful run from the offer to the files left on disk.
TEST_F(SetupE2e, AFirstRunOffersDownloadsVerifiesAndStartsTheSetupProgram) {
  const auto home = test_support::primed_wine_home();
  if (!home) GTEST_SKIP() << home.error();
  SetupMachine machine(host());
  machine.set_answer(SetupAnswer{.status = 0, .output = installed_reply, .through_wine = true});
  // Uses the system clock because the log's name is made from wall time. The readings before and
  // after the run bracket the moment of the offer.
  const auto unix_nanoseconds = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t started = unix_nanoseconds();
  // One variable that must not reach the setup program and one that must. The exact list of names
  // further down proves both.
  const Seen seen = run(machine, {{"KIV_UNLISTED", "1"}, {"https_proxy", host().proxy().url()}});
  const std::uint64_t ended = unix_nanoseconds();

  EXPECT_EQ(seen.run.exit_code, 0u) << seen.run.standard_error;
  ASSERT_TRUE(seen.offer.has_value());
  EXPECT_EQ((*seen.offer)["version"], "1.2.3");
  EXPECT_EQ((*seen.offer)["required"], "both");
  EXPECT_EQ((*seen.offer)["documents"]["license"], "Kiv Code license\n");
  EXPECT_EQ((*seen.offer)["documents"]["terms"], "Beta terms of use\n");
  EXPECT_EQ((*seen.offer)["documents"]["notices"],
            "Notices of the components Kiv Code includes.\n");
  EXPECT_EQ((*seen.offer)["documents"]["links"]["ko"]["privacy"],
            "https://" KIV_WEB_HOST "/ko/privacy");
  const std::string log = (*seen.offer)["log"];
  EXPECT_EQ(fs::path(log).parent_path(), machine.consent_directory());
  // "setup-<the time of the offer in nanoseconds since 1970, lowercase hexadecimal>.jsonl".
  const std::string log_name = fs::path(log).filename().string();
  std::smatch hex;
  // The first digit may not be zero and capitals are not accepted, so each time has exactly one
  // spelling.
  ASSERT_TRUE(std::regex_match(log_name, hex, std::regex("setup-([1-9a-f][0-9a-f]*)\\.jsonl")))
      << log_name;
  // Nanoseconds since 1970 are about 1.7e18, which fits into 64 bits.
  const std::uint64_t named = std::stoull(hex[1].str(), nullptr, 16);
  EXPECT_GE(named, started);
  EXPECT_LE(named, ended);
  ASSERT_TRUE(seen.reply.has_value());
  EXPECT_EQ(seen.reply->dump(), installed_reply) << "the final reply is the setup program's";

  // Started through the loader with the profile's arguments and the cleared environment.
  const auto loader = test_support::read_child_record(machine.loader_record());
  ASSERT_TRUE(loader.has_value());
  // The loader itself, the path of the setup program and three options. The count is asserted
  // because the next lines index into the list.
  ASSERT_EQ(loader->arguments.size(), 5u);
  EXPECT_EQ(fs::path(loader->arguments[1]).filename(), "KivCode-Desktop-Setup-1.2.3.exe");
  // The package is started from a temporary directory, which has to be gone again when the files
  // are counted below.
  EXPECT_TRUE(fs::path(loader->arguments[1]).parent_path().filename().string().starts_with(".tmp"));
  EXPECT_EQ(std::vector<std::string>(loader->arguments.begin() + 2, loader->arguments.end()),
            (std::vector<std::string>{"--quiet", "--accept-install-terms", "--online"}));
  std::vector<std::string> names;
  for (const auto& [name, value] : loader->environment) names.push_back(name);
  std::sort(names.begin(), names.end());
  // The whole list is compared, not just the presence of names, so a variable that slips through
  // fails the test. Sorting first makes the order of the environment irrelevant.
  EXPECT_EQ(names,
            (std::vector<std::string>{"HOME", "HTTPS_PROXY", "KIV_CODE_SETUP_LOG", "LOCALAPPDATA",
                                      "SystemRoot", "TMP", "USERPROFILE", "https_proxy"}));
  EXPECT_EQ(loader->environment_value("KIV_CODE_SETUP_LOG"), log);
  EXPECT_EQ(loader->program_lock, "held");
  // What the Windows program itself was handed under Wine.
  const std::string seen_by_program =
      test_support::read_file(machine.loader_record().parent_path() / "program.record");
  using namespace std::string_literals;
  // The s suffix builds a string of the full length. Without it the text would end at the first
  // zero byte, and only "--quiet" would be compared.
  EXPECT_TRUE(seen_by_program.ends_with("--quiet\0--accept-install-terms\0--online\0"s))
      << seen_by_program;

  // The state on disk: receipt, floor, lock and log; nothing of the download or launch.
  EXPECT_EQ(seen.files.size(), 4u) << testing::PrintToString(seen.files);
  const std::string receipt =
      test_support::read_file(machine.consent_directory() / "install-consent");
  // The first two lines are the accepted revisions of the license and the terms; they decide what
  // the next offer asks for.
  EXPECT_TRUE(receipt.starts_with(ReleaseHost::license_revision() + "\nterms-9\n")) << receipt;
  EXPECT_EQ(test_support::read_file(machine.consent_directory() / floor_name), "1.2.3");
  EXPECT_TRUE(fs::exists(machine.consent_directory() / "install-consent.lock"));
  const std::string lines = test_support::read_file(log);
  // Progress starts with a line for zero bytes, and the search below looks for a closing line in
  // which bytes and total both equal the package size.
  EXPECT_TRUE(lines.starts_with(R"({"bytes":0,"code":"payload_progress")")) << lines;
  const std::string size = std::to_string(host().package().size());
  EXPECT_NE(lines.find("{\"bytes\":" + size +
                       ",\"code\":\"payload_progress\",\"event\":"
                       "\"install.package\",\"stage\":\"download\",\"total\":" +
                       size + "}\n"),
            std::string::npos);
  EXPECT_EQ(seen.run.standard_error.find("setup_"), std::string::npos) << seen.run.standard_error;
}

// Three runs on one machine share its receipt. The first accepts, the second cancels and the third
// accepts again, which shows that a cancel does not use up the earlier consent.
TEST_F(SetupE2e, ASecondRunWithAMatchingReceiptOffersNeitherAndStillWaitsForTheGo) {
  SetupMachine machine(host());
  // A Korean interface gets the Korean texts.
  machine.set_dialog("read\nsend 2\nread\nsend 1\nread-all\n");
  const Seen first = run(machine);
  ASSERT_EQ(first.run.exit_code, 0u);
  EXPECT_EQ((*first.offer)["documents"]["terms"], "베타 이용 약관\n");
  // The count so far. The host logs requests over all runs, so the cancelled run is judged by
  // whether this number grows.
  const auto downloads = host().requests_for(ReleaseHost::package_path()).size();

  // Closes its output where the go would be sent and then exits with 3, which the program takes
  // over as its own exit code.
  machine.set_dialog("read\nsend 3\nread\nclose-output\nread-all\nexit 3\n");
  const Seen cancelled = run(machine);
  ASSERT_TRUE(cancelled.offer.has_value());
  EXPECT_EQ((*cancelled.offer)["required"], "neither");
  EXPECT_EQ(cancelled.run.exit_code, 3u);
  EXPECT_FALSE(cancelled.reply.has_value()) << "no reply after a cancel";
  EXPECT_EQ(host().requests_for(ReleaseHost::package_path()).size(), downloads)
      << "nothing was downloaded without the go";

  machine.set_dialog(SetupMachine::accepting_dialog);
  const Seen again = run(machine);
  EXPECT_EQ(again.run.exit_code, 0u);
  EXPECT_EQ((*again.offer)["required"], "neither");
}

// Each row leaves `have` bytes of the package on disk and gives the exit code, the range requested
// and the length that remains. Bytes are kept only if a later run can continue from them.
TEST_F(SetupE2e, APartialFileIsResumedOrKeptOrDeletedAsTheAnswerDeserves) {
  const std::string package = host().package();
  struct Case {
    const char* what;
    std::size_t have;
    std::function<OriginReply(const OriginRequest&)> answer;  // nothing: the release's own
    std::uint32_t exit_code;
    std::optional<std::string> range;  // the range asked for; nothing: no request at all
    std::optional<std::size_t> left;   // the partial file's length afterwards; nothing: gone
  };
  const std::vector<Case> cases = {
      {"interrupted run resumed", 4000, nullptr, 0, "bytes=4000-", std::nullopt},
      {"complete partial file", package.size(), nullptr, 0, std::nullopt, std::nullopt},
      {"range answered from another start", 4000,
       [&](const OriginRequest&) {
         // Begins one byte before the requested offset, at 3999 and not 4000. Appending it would
         // duplicate a byte, so the answer is refused as an integrity failure and the partial file
         // is removed.
         OriginReply reply = OriginReply::text(206, package.substr(3999));
         reply.headers.emplace_back("content-range", "bytes 3999-" +
                                                         std::to_string(package.size() - 1) + "/" +
                                                         std::to_string(package.size()));
         return reply;
       },
       24, "bytes=4000-", std::nullopt},
      {"206 to a fresh download", 0,
       [&](const OriginRequest&) {
         // The bytes are the complete package, but no range was asked for, so a partial answer is
         // refused all the same.
         OriginReply reply = OriginReply::text(206, package);
         reply.headers.emplace_back("content-range", "bytes 0-" +
                                                         std::to_string(package.size() - 1) + "/" +
                                                         std::to_string(package.size()));
         return reply;
       },
       24, std::nullopt, std::nullopt},
      {"connection cut mid-body", 0,
       [&](const OriginRequest&) {
         OriginReply reply = OriginReply::text(200, package);
         // The first 10000 bytes arrive and stay on disk, because the reply itself was valid and
         // the next run can resume after them.
         reply.close_after = 10000;
         return reply;
       },
       23, std::nullopt, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each row, so no receipt, floor or partial file carries over. The host is
    // shared and its request log keeps growing.
    SetupMachine machine(host());
    fs::create_directories(machine.consent_directory());
    const fs::path receipt = machine.consent_directory() / "install-consent";
    test_support::write_file(receipt, old_receipt);
    const fs::path partial = machine.consent_directory() / partial_name(host());
    if (c.have > 0) test_support::write_file(partial, package.substr(0, c.have));
    host().answer(ReleaseHost::package_path(), c.answer);
    const auto before = host().requests_for(ReleaseHost::package_path()).size();

    const Seen seen = run(machine);
    EXPECT_EQ(seen.run.exit_code, c.exit_code) << seen.run.standard_error;
    const auto requests = host().requests_for(ReleaseHost::package_path());
    // A request is expected if a range is named or nothing is on disk. For the complete partial
    // file both are false: it has all its bytes and no range, so it must be verified without
    // asking the host.
    const bool expect_request = c.range.has_value() || c.have == 0;
    ASSERT_EQ(requests.size(), before + (expect_request ? 1 : 0));
    if (expect_request) {
      // For a fresh download the row has no range, and this then checks that the header is absent.
      EXPECT_EQ(requests.back().header("range"), c.range);
    }
    if (c.left) {
      ASSERT_TRUE(fs::exists(partial));
      EXPECT_EQ(fs::file_size(partial), *c.left) << "what arrived is kept for the next run";
    } else {
      EXPECT_FALSE(fs::exists(partial));
    }
    // The loader leaves a record only when it is started, so a record must exist exactly for the
    // rows that succeed.
    EXPECT_EQ(test_support::read_child_record(machine.loader_record()).has_value(),
              c.exit_code == 0);
    if (c.exit_code != 0) {
      EXPECT_EQ(test_support::read_file(receipt), old_receipt) << "a failed download keeps it";
    }
    EXPECT_EQ(read_or_none(machine.consent_directory() / floor_name), "1.2.3")
        << "the go raised the floor";
    for (const auto& name : seen.files) EXPECT_FALSE(name.starts_with(".tmp")) << name;
  }
  // Removes the last row's handler, which refers to the local package string, and brings back the
  // normal answer.
  host().answer(ReleaseHost::package_path(), nullptr);
}

TEST_F(SetupE2e, ManifestOutcomesEndWithTheirCodesAndLeaveTheStateAlone) {
  struct Case {
    const char* what;
    std::function<void(ReleaseHost&)> serve;
    std::function<void(const SetupMachine&)> prepare;
    std::uint32_t exit_code;
    std::optional<std::string> code;
  };
  // Wraps a reply into a step that the loop can apply to the host. The reply is captured by value
  // because the host calls it long after this function has returned.
  const auto manifest_answer = [](std::function<OriginReply(const OriginRequest&)> reply) {
    return [reply](ReleaseHost& host) { host.answer(ReleaseHost::manifest_path(), reply); };
  };
  const auto edit = [](std::function<void(json&)> change) {
    return [change](ReleaseHost& host) { host.edit_manifest(change); };
  };
  // Used in two ways: as the preparation of a single row and, called directly in the loop, to give
  // each machine its starting floor.
  const auto write_floor = [](std::string text) {
    return [text](const SetupMachine& machine) {
      test_support::write_file(machine.consent_directory() / floor_name, text);
    };
  };
  const std::vector<Case> cases = {
      {"a late manifest", manifest_answer([](const OriginRequest&) {
         OriginReply reply = OriginReply::text(200, "{}");
         // Longer than the 2 seconds the program waits for a manifest, so the run ends as offline
         // although the answer would still have come.
         reply.stall_head = std::chrono::milliseconds(2500);
         return reply;
       }),
       nullptr, 20, std::nullopt},
      {"404", manifest_answer([](const OriginRequest&) { return OriginReply::text(404, ""); }),
       nullptr, 25, std::nullopt},
      {"403 from the edge", manifest_answer([](const OriginRequest&) {
         OriginReply reply = OriginReply::text(403, "");
         reply.headers.emplace_back("cf-ray", "8a1b");
         return reply;
       }),
       nullptr, 22, std::nullopt},
      {"invalid JSON",
       manifest_answer([](const OriginRequest&) { return OriginReply::text(200, "{\"schema\""); }),
       nullptr, 25, std::nullopt},
      {"a validation failure", edit([](json& m) { m["schema"] = 2; }), nullptr, 25, std::nullopt},
      {"no package for the surface", edit([](json& m) {
         // Kind, name, URL and setup entry are changed together, so the manifest stays valid and
         // merely offers nothing for the desktop. Changing less could end in 25 where 13 is meant.
         m["files"][0]["kind"] = "terminal";
         m["files"][0]["name"] = "KivCode-Terminal.zip";
         m["files"][0]["url"] =
             "https://" KIV_DOWNLOAD_HOST "/kiv-code/1.2.3/win32-x64/KivCode-Terminal.zip";
         m["files"][0].erase("setup");
       }),
       nullptr, 13, std::nullopt},
      {"an offer older than the installed release", nullptr,
       [](const SetupMachine& machine) { machine.set_installed_version("1.10.0"); }, 14,
       std::nullopt},
      {"an offer below the accepted-release floor", nullptr, write_floor("1.2.4"), 14,
       "below_accepted_release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseHost& release = host();
    if (c.serve) c.serve(release);
    SetupMachine machine(release);
    fs::create_directories(machine.consent_directory());
    test_support::write_file(machine.consent_directory() / "install-consent", "old\nold\n5\n");
    // Lies below the offered 1.2.3 and so stops nothing by itself. It is written before the row's
    // own preparation, which may replace it.
    write_floor("1.0.0")(machine);
    if (c.prepare) c.prepare(machine);
    // Read after the preparation, so the comparison at the end also holds for the row that sets
    // its own floor.
    const std::string floor_before =
        test_support::read_file(machine.consent_directory() / floor_name);

    const Seen seen = run(machine);
    EXPECT_EQ(seen.run.exit_code, c.exit_code) << seen.run.standard_error;
    EXPECT_FALSE(seen.offer.has_value()) << "no offer after a failed release check";
    ASSERT_TRUE(seen.reply.has_value());
    EXPECT_EQ((*seen.reply)["exit"], c.exit_code);
    // Only the floor row adds a code to its reply; in the others the key has to be absent, not
    // merely empty.
    if (c.code) {
      EXPECT_EQ((*seen.reply)["code"], *c.code);
    } else {
      EXPECT_FALSE(seen.reply->contains("code"));
    }
    EXPECT_EQ(test_support::read_file(machine.consent_directory() / "install-consent"),
              "old\nold\n5\n");
    EXPECT_EQ(test_support::read_file(machine.consent_directory() / floor_name), floor_before);
    // Drops the row's answers and manifest edits, which would otherwise decide the next row as
    // well.
    release.reset();
  }
}

// The program prepares its clients while the dialog starts, but asks the network for nothing
// before the dialog's first byte: a dialog that takes its time and then shows no window, or
// sends another byte, ends the run without a single connection.
TEST_F(SetupE2e, NothingGoesOutBeforeTheDialogsFirstByte) {
  struct Case {
    const char* what;
    const char* dialog;
    std::uint32_t exit_code;
  };
  // The pause gives the program time to prepare its clients, so a connection made too early would
  // be counted. Closing without a byte ends in 12, a byte with no meaning in 1.
  const std::vector<Case> cases = {
      {"no signal", "read\nsleep 300\nclose-output\nread-all\n", 12},
      {"another byte", "read\nsleep 300\nsend 9\nread-all\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetupMachine machine(host());
    machine.set_dialog(c.dialog);
    // The proxy counts connections over all rows, so each row compares with its own starting
    // value.
    const std::size_t connects = host().proxy().connects();
    const Seen seen = run(machine);
    EXPECT_EQ(seen.run.exit_code, c.exit_code) << seen.run.standard_error;
    EXPECT_EQ(host().proxy().connects(), connects);
    EXPECT_FALSE(seen.offer.has_value());
  }
}

// In every row the run gets as far as the offer and stops before the download. The receipt is then
// either what it was or what the dialog put there, and the floor is not written.
TEST_F(SetupE2e, ConsentStopsEndWithTheirCodes) {
  const std::string stale = (fs::path(testing::TempDir()) / "kiv-stale-receipt").string();
  // Names older revisions of both documents. Copied over the receipt after the offer, it means the
  // license is needed too, although the user was only asked about the terms.
  test_support::write_file(stale, "lic-6\nterms-8\n5\n");
  struct Case {
    const char* what;
    std::string dialog;
    bool hold_lock;
    std::uint32_t exit_code;
  };
  // After a closed stream the dialog's exit code decides: 3 confirms the cancel and any result is
  // passed on, so 1 stays 1. The grown requirement and the held lock are noticed only after the
  // go.
  const std::vector<Case> cases = {
      {"end of stream, dialog confirms the cancel",
       "read\nsend 3\nread\nclose-output\nread-all\nexit 3\n", false, 3},
      {"end of stream, dialog reports no result",
       "read\nsend 3\nread\nclose-output\nread-all\nexit 1\n", false, 1},
      {"a requirement that grew after the offer",
       "read\nsend 3\nread\ncopy " + stale + " RECEIPT\nsend 1\nread-all\n", false, 2},
      {"a held install lock", SetupMachine::accepting_dialog, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetupMachine machine(host());
    fs::create_directories(machine.consent_directory());
    const fs::path receipt = machine.consent_directory() / "install-consent";
    // The license is accepted, the terms are not: the offer asks for "terms".
    test_support::write_file(receipt, ReleaseHost::license_revision() + "\nterms-8\n5\n");
    std::string dialog = c.dialog;
    // The path is known only once the machine exists, so the script carries a placeholder. The 7
    // is its length.
    if (const auto at = dialog.find("RECEIPT"); at != std::string::npos) {
      dialog.replace(at, 7, receipt.string());
    }
    machine.set_dialog(dialog);
    // Declared outside the condition so that the handle stays open during the whole run. It shares
    // nothing, so the program cannot open the lock file and reports 10.
    std::optional<platform::Handle> lock;
    if (c.hold_lock) {
      auto held = platform::create_file(machine.consent_directory() / "install-consent.lock",
                                        platform::access::read | platform::access::write,
                                        platform::share::none, platform::Disposition::open_always);
      ASSERT_TRUE(held.has_value());
      lock = std::move(*held);
    }
    const Seen seen = run(machine);
    EXPECT_EQ(seen.run.exit_code, c.exit_code) << seen.run.standard_error;
    ASSERT_TRUE(seen.offer.has_value());
    // Holds for all rows, since the copied receipt and the lock matter only after the offer has
    // gone out.
    EXPECT_EQ((*seen.offer)["required"], "terms");
    EXPECT_TRUE(host().requests_for(ReleaseHost::package_path()).empty());
    EXPECT_FALSE(fs::exists(machine.consent_directory() / floor_name))
        << "the floor stays unraised";
    // In the copy row the dialog replaced the receipt, so the stale text is what must be found
    // there.
    const std::string kept = c.dialog.find("copy ") != std::string::npos
                                 ? test_support::read_file(stale)
                                 : ReleaseHost::license_revision() + "\nterms-8\n5\n";
    EXPECT_EQ(test_support::read_file(receipt), kept) << "the receipt is not rewritten";
  }
}

TEST_F(SetupE2e, AVerificationFailureNeverStartsTheSetupProgram) {
  const std::string good = host().package();
  std::string tampered = good;
  // Flips one bit in the middle of the package and keeps its length.
  tampered[tampered.size() / 2] ^= 0x20;
  struct Case {
    const char* what;
    std::function<void(ReleaseHost&)> change;
    std::uint32_t exit_code;
  };
  // The rows with another package end in 12: their bytes pass the size and digest checks and fail
  // on the signature. The rows that edit only the manifest end in 24, before the signature
  // matters.
  const std::vector<Case> cases = {
      {"a tampered package", [&](ReleaseHost& h) { h.set_package(tampered); }, 12},
      {"an unsigned package",
       [](ReleaseHost& h) {
         h.set_package(test_support::read_file(*test_support::windows_setup_program()));
       },
       12},
      {"a wrong signer",
       [](ReleaseHost& h) {
         h.set_package(h.signed_program({.signer = test_support::TestSigner::varnu_lowercase}));
       },
       12},
      {"a size that differs",
       [](ReleaseHost& h) {
         h.edit_manifest([](json& m) {
           // The package is unchanged and only its announced size grows by one.
           m["files"][0]["setup"]["size"] = m["files"][0]["setup"]["size"].get<std::uint64_t>() + 1;
         });
       },
       24},
      {"a digest that differs",
       [](ReleaseHost& h) {
         h.edit_manifest([](json& m) { m["files"][0]["setup"]["sha512"] = std::string(128, 'e'); });
       },
       24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comes before the row's change, so each row starts from the good package and manifest.
    host().reset();
    c.change(host());
    SetupMachine machine(host());
    fs::create_directories(machine.consent_directory());
    test_support::write_file(machine.consent_directory() / "install-consent", old_receipt);
    const Seen seen = run(machine);
    EXPECT_EQ(seen.run.exit_code, c.exit_code) << seen.run.standard_error;
    EXPECT_FALSE(test_support::read_child_record(machine.loader_record()).has_value())
        << "the setup program was started";
    EXPECT_EQ(test_support::read_file(machine.consent_directory() / "install-consent"),
              old_receipt);
    EXPECT_EQ(read_or_none(machine.consent_directory() / floor_name), "1.2.3")
        << "the go raised the floor";
    for (const auto& name : seen.files) {
      // Unlike an interrupted download, a package that fails verification is deleted, since
      // resuming it could not repair it.
      EXPECT_FALSE(name.ends_with(".partial") || name.starts_with(".tmp")) << name;
    }
  }
}

TEST_F(SetupE2e, TheSetupProgramsAnswerIsJudged) {
  struct Case {
    const char* what;
    SetupAnswer answer;
    std::uint32_t exit_code;
    std::optional<std::string> reply;  // the final reply sent; nothing: the bare stop
  };
  // A reply is passed on only if it is well formed and agrees with the exit status; otherwise the
  // run ends with 1 and a bare reply. A failure without output keeps its own status, while a
  // success without output is not believed. The long reply is valid JSON followed by spaces, so
  // only its length rules it out.
  const std::vector<Case> cases = {
      {"success", exits(0, installed_reply), 0, installed_reply},
      {"failure without output", exits(1, ""), 1, R"({"exit":1,"receipt":null})"},
      {"consent failure without output", exits(2, ""), 2, R"({"exit":2,"receipt":null})"},
      {"signature failure without output", exits(12, ""), 12, R"({"exit":12,"receipt":null})"},
      {"success without output", exits(0, ""), 1, std::nullopt},
      {"an exit status outside the table", exits(25, R"({"code":"x","exit":25,"receipt":null})"), 1,
       std::nullopt},
      {"ended by a signal", killed_by(9), 1, std::nullopt},
      {"a reply whose exit differs", exits(14, R"({"code":"older_release","exit":13})"), 1,
       std::nullopt},
      {"a code with capitals", exits(15, R"({"code":"App_Running","exit":15})"), 1, std::nullopt},
      {"a code of its own", exits(15, R"({"code":"app_running","exit":15})"), 15,
       R"({"code":"app_running","exit":15,"receipt":null})"},
      {"over 512 bytes", exits(0, installed_reply + std::string(513, ' ')), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetupMachine machine(host());
    fs::create_directories(machine.consent_directory());
    test_support::write_file(machine.consent_directory() / "install-consent", "old\nold\n5\n");
    // The answer the started program will give. The download and its verification are the normal
    // ones in all rows.
    machine.set_answer(c.answer);
    const Seen seen = run(machine);
    EXPECT_EQ(seen.run.exit_code, c.exit_code) << seen.run.standard_error;
    ASSERT_TRUE(seen.reply.has_value());
    // A row without a reply expects the general stop. A row with one may differ from what the
    // program wrote: a missing receipt is filled in as null.
    if (c.reply) {
      EXPECT_EQ(seen.reply->dump(), *c.reply);
    } else {
      EXPECT_EQ(seen.reply->dump(), R"({"exit":1,"receipt":null})");
    }
    const std::string receipt =
        test_support::read_file(machine.consent_directory() / "install-consent");
    // Compares two truth values, so it fails both when a success leaves the old receipt and when a
    // failure replaces it.
    EXPECT_EQ(receipt.starts_with(ReleaseHost::license_revision() + "\nterms-9\n"),
              c.exit_code == 0)
        << "only a successful installation refreshes the receipt: " << receipt;
    for (const auto& name : seen.files) {
      EXPECT_FALSE(name.ends_with(".partial") || name.starts_with(".tmp")) << name;
    }
  }
}

TEST_F(SetupE2e, TheReleaseFetchesEndAtTheirDeadlines) {
  // The program with deadlines short enough to pass in a test; the stalls outlast them. The
  // manifest keeps its own 2 s: a fresh TLS connection under the sanitizers can take half that.
  const fs::path program = KIV_DEADLINE_SETUP;
  const platform::EnvironmentBlock deadlines = {{"KIV_TEST_MANIFEST_DEADLINE_MS", "2000"},
                                                {"KIV_TEST_DOCUMENTS_DEADLINE_MS", "3000"}};
  // Leaves out the Korean texts. What remains is the English license and terms and the notices,
  // which have no language; the rows below index into these three.
  std::vector<std::pair<std::string, std::string>> english;
  for (const auto& [path, text] : host().documents()) {
    if (path.find("/ko/") == std::string::npos) english.emplace_back(path, text);
  }
  ASSERT_EQ(english.size(), 3u);
  const auto slow = [](std::string text, std::optional<std::uint64_t> stall_after,
                       std::chrono::milliseconds stall) {
    // Captures by value because the host keeps the handler after slow() has returned. With
    // stall_after the reply starts and pauses after that many bytes; without it even the headers
    // are late.
    return [=](const OriginRequest&) {
      OriginReply reply = OriginReply::text(200, text);
      if (stall_after) {
        reply.stall_after = *stall_after;
        reply.stall_for = stall;
      } else {
        reply.stall_head = stall;
      }
      return reply;
    };
  };
  struct Case {
    const char* what;
    std::function<void(ReleaseHost&)> serve;
    std::uint32_t exit_code;
  };
  // The stalls of 5 seconds outlast both deadlines, 2 seconds for the manifest and 3 for the
  // documents. A late manifest ends in 20 and a late document in 23.
  const std::vector<Case> cases = {
      // Without the deadline the body would end and fail to read as JSON (25).
      {"a manifest body that stalls",
       [&](ReleaseHost& h) {
         // Sixteen spaces arrive before the pause and the rest of the body is spaces too, so it
         // never becomes a JSON value.
         h.answer(ReleaseHost::manifest_path(),
                  slow(std::string(4096, ' '), 16, std::chrono::seconds(5)));
       },
       20},
      {"a legal text whose answer is late",
       [&](ReleaseHost& h) {
         h.answer(english[0].first, slow(english[0].second, std::nullopt, std::chrono::seconds(5)));
       },
       23},
      // Without the deadline the text would arrive whole and the run succeed.
      {"a legal text whose body stalls",
       [&](ReleaseHost& h) {
         h.answer(english[2].first, slow(english[2].second, 4, std::chrono::seconds(5)));
       },
       23},
      // Fetched one after the other they would outlast the deadline.
      {"three texts that each take less than the deadline",
       [&](ReleaseHost& h) {
         // One after the other the texts would need 3 x 1200 = 3600 ms against a deadline of 3000
         // ms. Fetched together they take about 1200 ms, so success proves that they overlap.
         for (const auto& [path, text] : english) {
           h.answer(path, slow(text, std::nullopt, std::chrono::milliseconds(1200)));
         }
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host().reset();
    c.serve(host());
    SetupMachine machine(host());
    fs::create_directories(machine.consent_directory());
    test_support::write_file(machine.consent_directory() / "install-consent", old_receipt);
    // A floor below the offer, there to show that a run that misses its deadline does not raise
    // it.
    test_support::write_file(machine.consent_directory() / floor_name, "1.0.0");

    const Seen seen = run(machine, deadlines, program);
    EXPECT_EQ(seen.run.exit_code, c.exit_code) << seen.run.standard_error;
    ASSERT_TRUE(seen.reply.has_value());
    if (c.exit_code == 0) {
      EXPECT_TRUE(seen.offer.has_value());
      EXPECT_EQ(seen.reply->dump(), installed_reply);
      // The checks below expect an untouched receipt and floor, which a successful run rewrites.
      continue;
    }
    EXPECT_EQ(seen.reply->dump(),
              R"({"exit":)" + std::to_string(c.exit_code) + R"(,"receipt":null})");
    EXPECT_FALSE(seen.offer.has_value()) << "no offer without the texts";
    EXPECT_TRUE(host().requests_for(ReleaseHost::package_path()).empty());
    EXPECT_EQ(test_support::read_file(machine.consent_directory() / "install-consent"),
              old_receipt);
    EXPECT_EQ(test_support::read_file(machine.consent_directory() / floor_name), "1.0.0");
  }
}

// The log only reports progress, so losing it must not stop the installation: the run still
// succeeds, and the receipt is refreshed.
TEST_F(SetupE2e, ASetupLogThatCannotBeCreatedLeavesTheRunWithoutProgress) {
  SetupMachine machine(host());
  // Another program takes the announced name between the offer and the go.
  machine.set_dialog("read\nsend 3\nread\noccupy-log\nsend 1\nread-all\n");
  const Seen seen = run(machine);
  EXPECT_EQ(seen.run.exit_code, 0u) << seen.run.standard_error;
  // Compared as a whole, so this single line must be all that the program prints.
  EXPECT_EQ(seen.run.standard_error, "setup_progress_unavailable\n");
  ASSERT_TRUE(seen.offer.has_value());
  const fs::path log = std::string((*seen.offer)["log"]);
  ASSERT_TRUE(fs::exists(log)) << "the dialog did not take the name";
  // An empty file shows that the program does not write into a log it finds already there.
  EXPECT_EQ(fs::file_size(log), 0u) << "progress went into a file the program did not create";
  ASSERT_TRUE(seen.reply.has_value());
  EXPECT_EQ(seen.reply->dump(), installed_reply);
  const auto loader = test_support::read_child_record(machine.loader_record());
  ASSERT_TRUE(loader.has_value()) << "the installation did not go on";
  // Without a log of its own the program passes no name on, so the setup program does not write to
  // the occupied file either.
  EXPECT_EQ(loader->environment_value("KIV_CODE_SETUP_LOG"), std::nullopt);
  EXPECT_TRUE(test_support::read_file(machine.consent_directory() / "install-consent")
                  .starts_with(ReleaseHost::license_revision() + "\nterms-9\n"));
}

}  // namespace

namespace {

// A small tmpfs mounted over a directory for the life of the object.
class SmallVolume {
 public:
  // Mounting needs rights that a test run may lack. Failure is only recorded, and the caller has
  // to ask mounted() and skip; otherwise the test would measure the free space of the real disk.
  explicit SmallVolume(fs::path directory, std::uint64_t bytes = 1024 * 1024)
      : directory_(std::move(directory)) {
    const std::string command = "mount -t tmpfs -o size=" + std::to_string(bytes) +
                                " kiv-test-small " + directory_.string() + " 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
  }
  // Unmounts only what the constructor mounted, so a failed mount leaves other mounts alone.
  ~SmallVolume() {
    if (mounted_) std::system(("umount " + directory_.string()).c_str());
  }
  // A copy would unmount the same directory a second time.
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path directory_;
  bool mounted_ = false;
};

TEST_F(SetupE2e, ATooSmallVolumeGivesTheDiskReplyWithBothSizes) {
  SetupMachine machine(host());
  // Declared after the machine and therefore destroyed before it, so the volume is unmounted while
  // its directory still belongs to the machine.
  const SmallVolume volume(machine.local_app_data());
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
  const Seen seen = run(machine);
  EXPECT_EQ(seen.run.exit_code, 11u) << seen.run.standard_error;
  EXPECT_FALSE(seen.offer.has_value()) << "the space is checked before the offer";
  ASSERT_TRUE(seen.reply.has_value());
  EXPECT_EQ((*seen.reply)["exit"], 11);
  EXPECT_FALSE(seen.reply->contains("code"));
  // The package and five times it for the download directory, plus the 64 MiB margin.
  const std::uint64_t size = host().package().size();
  // The first number is the space required. For a package of 10 MiB it would be 60 MiB plus the
  // margin of 64, so 124 MiB.
  EXPECT_EQ((*seen.reply)["space"][0], 6 * size + 64 * 1024 * 1024);
  // The second number is the space available, which cannot exceed the volume of 1 MiB.
  EXPECT_LE((*seen.reply)["space"][1].get<std::uint64_t>(), 1024u * 1024u);
  EXPECT_TRUE(host().requests_for(ReleaseHost::package_path()).empty());
}

// Space is lost in the middle of a run, at two different points. The required amount in the reply
// shows which check noticed it, because a finished download no longer counts the partial file.
TEST_F(SetupE2e, SpaceIsCheckedAgainAfterTheGoAndAfterTheDownload) {
  const std::uint64_t size = host().package().size();
  constexpr std::uint64_t margin = 64 * 1024 * 1024;
  // Room for the first check with a MiB to spare; the filler takes two.
  const std::uint64_t volume_size = margin + 6 * size + 1024 * 1024;
  const std::string filler(2 * 1024 * 1024, 'f');
  const test_support::TempDir work;
  const fs::path filler_source = work.path() / "filler";
  test_support::write_file(filler_source, filler);
  struct Case {
    const char* what;
    bool during_download;  // else between the offer and the go
    std::uint64_t required;
  };
  const Case cases[] = {
      // The partial file's whole size still to come, then five times it for the download.
      {"filled between the offer and the go", false, margin + 6 * size},
      {"filled during the download", true, margin + 5 * size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Also removes the download handler of the row before, which would otherwise fill the volume
    // again.
    host().reset();
    SetupMachine machine(host());
    const SmallVolume volume(machine.local_app_data(), volume_size);
    if (!volume.mounted())
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
    fs::create_directories(machine.consent_directory());
    test_support::write_file(machine.consent_directory() / "install-consent", old_receipt);
    const fs::path filled = machine.local_app_data() / "filler";
    if (c.during_download) {
      const std::string package = host().package();
      // Writes the filler when the request arrives, so after the second check and before the
      // third, and then serves the package as usual. Path and contents are captured by value
      // because the host runs this later.
      host().answer(ReleaseHost::package_path(), [=](const OriginRequest& request) {
        test_support::write_file(filled, filler);
        return OriginReply::file(request, package);
      });
    } else {
      // Here the dialog does the filling: it has read the offer, copies the file onto the volume
      // and only then sends the go.
      machine.set_dialog("read\nsend 3\nread\ncopy " + filler_source.string() + " " +
                         filled.string() + "\nsend 1\nread-all\n");
    }

    const auto requests_before = host().requests_for(ReleaseHost::package_path()).size();

    const Seen seen = run(machine);
    EXPECT_EQ(seen.run.exit_code, 11u) << seen.run.standard_error;
    // Guards the rest of the test: without the filler on the volume, a full disk would have some
    // other cause.
    ASSERT_TRUE(fs::exists(filled)) << "the volume was not filled";
    EXPECT_TRUE(seen.offer.has_value()) << "the first check passed";
    ASSERT_TRUE(seen.reply.has_value());
    EXPECT_EQ((*seen.reply)["exit"], 11);
    EXPECT_FALSE(seen.reply->contains("code"));
    ASSERT_TRUE(seen.reply->contains("space")) << seen.reply->dump();
    EXPECT_EQ((*seen.reply)["space"][0], c.required);
    EXPECT_LT((*seen.reply)["space"][1].get<std::uint64_t>(), c.required);
    const fs::path partial = machine.consent_directory() / partial_name(host());
    // A download that completed stays on disk, so a run with enough room can skip the request. In
    // the other row the program stops before it asks the host or creates the file.
    if (c.during_download) {
      EXPECT_EQ(host().requests_for(ReleaseHost::package_path()).size(), requests_before + 1);
      ASSERT_TRUE(fs::exists(partial));
      EXPECT_EQ(fs::file_size(partial), size) << "the whole package is kept for the next run";
    } else {
      EXPECT_EQ(host().requests_for(ReleaseHost::package_path()).size(), requests_before);
      EXPECT_FALSE(fs::exists(partial)) << "checked before the partial file is opened";
    }
    // Neither row may get as far as starting the setup program, even though one of them has the
    // whole package.
    EXPECT_FALSE(test_support::read_child_record(machine.loader_record()).has_value());
    for (const auto& name : seen.files) EXPECT_FALSE(name.starts_with(".tmp")) << name;
    EXPECT_EQ(test_support::read_file(machine.consent_directory() / "install-consent"),
              old_receipt);
    EXPECT_EQ(test_support::read_file(machine.consent_directory() / floor_name), "1.2.3")
        << "the go raised the floor";
  }
  // Returns the host to its normal answer for the package once the rows are done.
  host().answer(ReleaseHost::package_path(), nullptr);
}

}  // namespace
