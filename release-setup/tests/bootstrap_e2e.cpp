// The real entry and body, run as a program with a scripted flow, against the scripted test
// dialog at the dialog host path of a temporary system root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "release-setup/dialog/dialog_script.hpp"
#include "test-support/files.hpp"
#include "test-support/run_program.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_dialog.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::decode_base64;
using test_support::TestSystemRoot;

constexpr const char* dialog_command =
    "& ([ScriptBlock]::Create([Text.Encoding]::Unicode.GetString([Convert]::FromBase64String("
    "[Console]::ReadLine())))) | Out-Null";

struct SetupRun {
  std::uint32_t exit_code = 0;
  platform::EnvironmentBlock environment;  // what the program was given
};

class ScriptedSetup : public ::testing::Test {
 protected:
  // Runs the program with SystemRoot set to `root` (unset when nothing) and the flow's
  // variables, and returns its exit code.
  SetupRun run(const std::string& outcome, const platform::EnvironmentBlock& extra = {},
               const std::vector<std::string>& arguments = {}) {
    return run_with_root(root_.root().string(), outcome, extra, arguments);
  }

  SetupRun run_with_root(const std::optional<std::string>& system_root, const std::string& outcome,
                         const platform::EnvironmentBlock& extra = {},
                         const std::vector<std::string>& arguments = {}) {
    SetupRun result;
    result.environment = test_support::sanitizer_environment();
    if (system_root) result.environment.emplace_back("SystemRoot", *system_root);
    result.environment.push_back(root_.scenario_entry());
    result.environment.emplace_back("KIV_TEST_FLOW_OUTCOME", outcome);
    result.environment.emplace_back("KIV_TEST_FLOW_RECORD", flow_record_path().string());
    result.environment.insert(result.environment.end(), extra.begin(), extra.end());
    fs::remove(flow_record_path());
    const auto ran = test_support::run_program(KIV_SCRIPTED_SETUP, arguments, result.environment);
    EXPECT_FALSE(ran.timed_out) << "the program hung";
    result.exit_code = ran.exit_code;
    return result;
  }

  fs::path flow_record_path() const { return work_.path() / "flow"; }
  std::string flow_record() const {
    return fs::exists(flow_record_path()) ? test_support::read_file(flow_record_path()) : "";
  }

  // The JSON text of each message line after the script line.
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    const auto lines = root_.record().lines;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      texts.push_back(decode_base64(lines[i]).value_or("<not base64>"));
    }
    return texts;
  }

  TestSystemRoot root_;
  test_support::TempDir work_;
};

TEST_F(ScriptedSetup, StartsTheDialogWithItsArgumentsVariablesAndScriptLine) {
  root_.set_scenario("probe-lock KIV_CODE_SETUP_EXE\nread\nsend 2\nread-all\nexit 0\n");
  const auto run =
      this->run(R"(reply {"exit":0,"receipt":{"AlreadyInstalled":false,"CleanupPending":true}})");
  EXPECT_EQ(run.exit_code, 0u);

  const auto record = root_.record();
  EXPECT_EQ(record.arguments,
            (std::vector<std::string>{root_.dialog_host().string(), "-NoLogo", "-NoProfile",
                                      "-NonInteractive", "-STA", "-ExecutionPolicy", "RemoteSigned",
                                      "-Command", dialog_command}));

  const std::string own_path = fs::canonical(KIV_SCRIPTED_SETUP).string();
  auto expected_environment = run.environment;
  expected_environment.emplace_back("KIV_CODE_SETUP_EXE", own_path);
  expected_environment.emplace_back("KIV_CODE_SETUP_MODE", "bootstrap");
  expected_environment.emplace_back("KIV_CODE_SETUP_CONSENT", "neither");
  auto seen_environment = record.environment;
  std::sort(expected_environment.begin(), expected_environment.end());
  std::sort(seen_environment.begin(), seen_environment.end());
  EXPECT_EQ(seen_environment, expected_environment);

  EXPECT_EQ(record.open_descriptors, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(record.sigpipe_ignored);
  EXPECT_EQ(record.lock_probes, (std::vector<std::string>{"shared"}))
      << "the program holds its own file against writers, not readers, while the dialog runs";

  ASSERT_EQ(record.lines.size(), 2u);
  EXPECT_EQ(record.lines[0], release_setup::dialog::DIALOG_SCRIPT);
  const auto script = decode_base64(record.lines[0]);
  ASSERT_TRUE(script.has_value());
  // The build writes the display configuration into the source's configuration marker.
  const std::string source = test_support::read_file(KIV_DIALOG_SCRIPT_SOURCE);
  EXPECT_TRUE(test_support::utf16le_to_utf8(*script).value_or("").starts_with(
      source.substr(0, source.find("__KIV_DIALOG_CONFIG__"))));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                R"({"exit":0,"receipt":{"AlreadyInstalled":false,"CleanupPending":true}})"}));
  EXPECT_FALSE(record.partial_line.has_value()) << "every line ends with LF";
  EXPECT_TRUE(record.end_of_input);

  EXPECT_NE(flow_record().find("korean 1\n"), std::string::npos) << flow_record();
  EXPECT_NE(flow_record().find("timer fired\n"), std::string::npos) << flow_record();
}

TEST_F(ScriptedSetup, EarlyStopsEndWithTheirCodeAndSendNoReply) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* scenario;
    std::uint8_t expected;
    bool dialog_starts;
  };
  const Case cases[] = {
      {"an argument", {"--quiet"}, "read\nsend 2\nread-all\n", 2, false},
      {"an empty argument", {""}, "read\nsend 2\nread-all\n", 2, false},
      {"no signal before the dialog ends", {}, "read\nclose-output\nsleep 200\nexit 0\n", 12, true},
      {"signal byte 0", {}, "read\nsend 0\nread-all\nsleep 200\nexit 0\n", 1, true},
      {"signal byte 1", {}, "read\nsend 1\nread-all\nsleep 200\nexit 3\n", 1, true},
      {"signal byte 4", {}, "read\nsend 4\nread-all\nsleep 200\nexit 0\n", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root_.set_scenario(c.scenario);
    EXPECT_EQ(run("stop 24", {}, c.arguments).exit_code, c.expected);
    ASSERT_EQ(root_.dialog_ran(), c.dialog_starts);
    if (!c.dialog_starts) continue;
    const auto record = root_.record();
    EXPECT_EQ(record.lines.size(), 1u) << "no reply after the script line";
    EXPECT_TRUE(record.exit_code.has_value()) << "the program waited for the dialog";
    EXPECT_EQ(flow_record(), "") << "the flow never ran";
  }
}

TEST_F(ScriptedSetup, DialogHostProblemsStopBeforeAnyDialog) {
  root_.set_scenario("read\nsend 2\nread-all\n");
  const test_support::TempDir empty_root;
  EXPECT_EQ(run_with_root(std::nullopt, "stop 24").exit_code, 1u) << "SystemRoot unset";
  EXPECT_EQ(run_with_root("Windows", "stop 24").exit_code, 1u) << "SystemRoot relative";
  EXPECT_EQ(run_with_root(empty_root.path().string(), "stop 24").exit_code, 1u) << "no dialog host";
  EXPECT_FALSE(root_.dialog_ran());

  fs::permissions(root_.dialog_host(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run("stop 24").exit_code, 16u) << "a dialog host that may not be run";
  EXPECT_FALSE(root_.dialog_ran());
}

TEST_F(ScriptedSetup, SystemDirectoryOfMaxPathOrLongerIsRefused) {
  // The system directory is the root and "/System32": 259 units fit, 260 do not.
  const test_support::TempDir base;
  const auto name_for = [&](std::size_t units) {
    const std::size_t base_units = base.path().string().size() + 1 + 9;
    return std::string(units - base_units, 'r');
  };
  for (const auto& [units, expected] : {std::pair<std::size_t, std::uint32_t>{259, 24},
                                        std::pair<std::size_t, std::uint32_t>{260, 1}}) {
    SCOPED_TRACE(units);
    const fs::path root = base.path() / name_for(units);
    const fs::path host = root / "System32/WindowsPowerShell/v1.0/powershell.exe";
    fs::create_directories(host.parent_path());
    fs::copy_file(root_.dialog_host(), host);
    root_.set_scenario("read\nsend 2\nread-all\nexit 0\n");
    EXPECT_EQ(run_with_root(root.string(), "stop 24").exit_code, expected);
    EXPECT_EQ(root_.dialog_ran(), expected == 24);
  }
}

TEST_F(ScriptedSetup, FailedFinalReplyGivesTheWriteCodeNotTheFlows) {
  root_.set_scenario("read\nsend 2\nclose-input\nclose-output\nexit 0\n");
  EXPECT_EQ(run("stop 24", {{"KIV_TEST_FLOW_AWAIT_DIALOG_END", "1"}}).exit_code, 1u);
}

TEST_F(ScriptedSetup, OutcomeAndDialogExitGiveTheExitCode) {
  struct Case {
    const char* outcome;
    int signal;
    const char* dialog_end;
    std::uint8_t expected;
    const char* reply;  // nothing: no reply is sent
  };
  const char* success =
      R"(reply {"exit":0,"receipt":{"AlreadyInstalled":true,"CleanupPending":false}})";
  const char* success_reply =
      R"({"exit":0,"receipt":{"AlreadyInstalled":true,"CleanupPending":false}})";
  const char* below_floor = R"({"code":"below_accepted_release","exit":14,"receipt":null})";
  const Case cases[] = {
      {"stop 0", 2, "exit 0", 14, below_floor},
      {"stop 0", 3, "exit 3", 14, below_floor},
      {success, 2, "exit 0", 0, success_reply},
      {success, 3, "exit 1", 1, success_reply},
      {success, 2, "signal 9", 1, success_reply},
      {"stop 24", 3, "exit 0", 24, R"({"exit":24,"receipt":null})"},
      {R"(reply {"exit":11,"space":[900,10]})", 2, "exit 11", 11,
       R"({"exit":11,"receipt":null,"space":[900,10]})"},
      {R"(reply {"exit":3})", 2, "exit 3", 3, nullptr},
      {R"(reply {"exit":3})", 2, "exit 1", 1, nullptr},
      {R"(reply {"exit":3})", 3, "exit 0", 1, nullptr},
      {R"(reply {"exit":3,"code":"user_cancelled"})", 2, "exit 3", 3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.outcome) + " / " + c.dialog_end);
    root_.set_scenario("read\nsend " + std::to_string(c.signal) + "\nread-all\n" + c.dialog_end +
                       "\n");
    EXPECT_EQ(run(c.outcome).exit_code, c.expected);
    EXPECT_EQ(messages(), c.reply ? std::vector<std::string>{c.reply} : std::vector<std::string>{});
    EXPECT_TRUE(root_.record().end_of_input);
    EXPECT_NE(flow_record().find(c.signal == 2 ? "korean 1" : "korean 0"), std::string::npos)
        << flow_record();
  }
}

TEST_F(ScriptedSetup, OfferThenGoOrCancel) {
  struct Case {
    const char* scenario;
    const char* outcome;
    std::uint8_t expected;
    const char* signal_seen;
    std::vector<std::string> messages;
  };
  const char* offer = R"({"version":"1.2.3"})";
  const Case cases[] = {
      {"read\nsend 3\nread\nsend 1\nread-all\nexit 0\n",
       R"(reply {"exit":0,"receipt":{"AlreadyInstalled":false,"CleanupPending":false}})",
       0,
       "signal 1\n",
       {offer, R"({"exit":0,"receipt":{"AlreadyInstalled":false,"CleanupPending":false}})"}},
      // The user closes the window: the dialog's output ends, and it is gone soon after.
      {"read\nsend 2\nread\nclose-output\nread-all\nexit 3\n",
       R"(reply {"exit":3})",
       3,
       "signal end\n",
       {offer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    root_.set_scenario(c.scenario);
    EXPECT_EQ(run(c.outcome, {{"KIV_TEST_FLOW_OFFER", "1"}}).exit_code, c.expected);
    EXPECT_EQ(messages(), c.messages);
    EXPECT_NE(flow_record().find("offer 0\n"), std::string::npos) << flow_record();
    EXPECT_NE(flow_record().find(c.signal_seen), std::string::npos) << flow_record();
  }
}

TEST_F(ScriptedSetup, VanishingOrSilentDialogNeverCrashesOrHangs) {
  struct Case {
    const char* scenario;
    std::set<std::uint32_t> allowed;  // which depends on when the dialog went
  };
  const Case cases[] = {
      {"exit 0\n", {1, 12}},
      {"signal 9\n", {1, 12}},
      {"close-input\nclose-output\nsleep 100\nexit 0\n", {1, 12}},
      {"read\nexit 5\n", {12}},
      {"send 2\nexit 0\n", {1, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    root_.set_scenario(c.scenario);
    const auto code = run("stop 24").exit_code;
    EXPECT_TRUE(c.allowed.contains(code)) << code;
  }
}

}  // namespace
