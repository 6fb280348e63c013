// The program's side of the exchange against the dialog script's side: the scripted test
// dialog replays, on each path of the dialog's flow, exactly the bytes and exit codes that
// the script's own tables give, and the real program body must react as the dialog expects.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test-support/files.hpp"
#include "test-support/run_program.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_dialog.hpp"

namespace {

namespace fs = std::filesystem;

std::string script_source() {
  std::ifstream in(KIV_DIALOG_SCRIPT_SOURCE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A number from one of the script's small tables, e.g. ("DialogSignal", "Korean").
std::string script_number(const std::string& table, const std::string& key) {
  const std::string source = script_source();
  const std::regex line("\\$" + table + " = @\\{([^}]*)\\}");
  std::smatch match;
  if (!std::regex_search(source, match, line)) return "?";
  const std::string entries = match[1];
  const std::regex entry("\\b" + key + " = (\\d+)");
  if (!std::regex_search(entries, match, entry)) return "?";
  return match[1];
}

// The setup code the script gives a result's code (its table of setup codes).
std::string script_code(const std::string& name) {
  const std::string source = script_source();
  std::smatch match;
  if (!std::regex_search(source, match, std::regex("\n    (\\d+) = '" + name + "'\n"))) return "?";
  return match[1];
}

class DialogExchange : public ::testing::Test {
 protected:
  std::uint32_t run(const std::string& outcome) {
    auto environment = test_support::sanitizer_environment();
    environment.emplace_back("SystemRoot", root_.root().string());
    environment.push_back(root_.scenario_entry());
    environment.emplace_back("KIV_TEST_FLOW_OUTCOME", outcome);
    environment.emplace_back("KIV_TEST_FLOW_OFFER", "1");
    environment.emplace_back("KIV_TEST_FLOW_RECORD", flow_path().string());
    fs::remove(flow_path());
    const auto ran = test_support::run_program(KIV_SCRIPTED_SETUP, {}, environment);
    EXPECT_FALSE(ran.timed_out) << "the program hung";
    return ran.exit_code;
  }

  fs::path flow_path() const { return work_.path() / "flow"; }
  std::string flow() const {
    return fs::exists(flow_path()) ? test_support::read_file(flow_path()) : "";
  }
  std::size_t message_lines() const {
    const auto lines = root_.record().lines;
    return lines.empty() ? 0 : lines.size() - 1;
  }

  test_support::TestSystemRoot root_;
  test_support::TempDir work_;
};

const char* success =
    R"(reply {"exit":0,"receipt":{"AlreadyInstalled":false,"CleanupPending":false}})";

TEST_F(DialogExchange, TheScriptsTablesAreReadable) {
  for (const char* key : {"Go", "Korean", "Other"}) {
    EXPECT_NE(script_number("DialogSignal", key), "?") << key;
  }
  EXPECT_NE(script_number("DialogExit", "Cancelled"), "?");
  EXPECT_NE(script_code("signature_unverified"), "?");
}

// Verified, in either language: the window-shown byte starts the flow in that language; after
// the offer the go byte lets the flow go on to its final reply, and the dialog's exit code of
// the shown success ends the run with success.
TEST_F(DialogExchange, VerifiedAndAcceptedRunsToTheFinalReply) {
  for (const char* language : {"Korean", "Other"}) {
    SCOPED_TRACE(language);
    root_.set_scenario("read\nsend " + script_number("DialogSignal", language) + "\nread\nsend " +
                       script_number("DialogSignal", "Go") + "\nread-all\nexit 0\n");
    EXPECT_EQ(run(success), 0u);
    EXPECT_NE(flow().find(std::string("korean ") + (language == std::string("Korean") ? "1" : "0")),
              std::string::npos)
        << flow();
    EXPECT_NE(flow().find("signal 1\n"), std::string::npos) << flow();
    EXPECT_EQ(message_lines(), 2u) << "the offer, then the final reply";
    EXPECT_TRUE(root_.record().end_of_input);
  }
}

// The user refuses consent: the dialog sends nothing after the offer and exits with its
// cancelled code; the program sees the end of the stream, sends no reply and ends cancelled.
TEST_F(DialogExchange, CancelledAfterTheOfferEndsCancelledWithoutAReply) {
  const std::string cancelled = script_number("DialogExit", "Cancelled");
  root_.set_scenario("read\nsend " + script_number("DialogSignal", "Other") +
                     "\nread\nclose-output\nread-all\nexit " + cancelled + "\n");
  EXPECT_EQ(run(R"(reply {"exit":3})"), static_cast<std::uint32_t>(std::stoi(cancelled)));
  EXPECT_NE(flow().find("signal end\n"), std::string::npos) << flow();
  EXPECT_EQ(message_lines(), 1u) << "the offer alone";
}

// The publisher check failed: no byte at all, and the dialog ends with the code of the
// "signature_unverified" result once the user closes it; the program never starts the flow.
TEST_F(DialogExchange, FailedPublisherCheckStopsTheProgramWithTheSignatureCode) {
  const std::string signature = script_code("signature_unverified");
  root_.set_scenario("read\nclose-output\nexit " + signature + "\n");
  EXPECT_EQ(run(success), static_cast<std::uint32_t>(std::stoi(signature)));
  EXPECT_EQ(flow(), "") << "the flow must not run";
  EXPECT_EQ(message_lines(), 0u);
}

}  // namespace
