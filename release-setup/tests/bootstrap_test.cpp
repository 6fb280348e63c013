// The program body with one system call made to fail, against the scripted test dialog.
#include "release-setup/bootstrap.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "test-support/scoped_variable.hpp"
#include "test-support/test_dialog.hpp"

namespace release_setup {
namespace {

namespace asio = boost::asio;
namespace code = platform::win32_error;
using test_support::ScopedVariable;
using test_support::TestSystemRoot;

asio::awaitable<SetupOutcome> stop_with_24(const SetupContext&) {
  co_return SetupFailure::Integrity;
}

// Stops with 24 like the flow above, and notes that it ran.
SetupFlow flow_noting_run(bool& ran) {
  return [&ran](const SetupContext&) -> asio::awaitable<SetupOutcome> {
    ran = true;
    co_return SetupFailure::Integrity;
  };
}

class BootstrapBody : public ::testing::Test {
 protected:
  BootstrapBody()
      : system_root_("SystemRoot", root_.root().string()),
        scenario_(root_.scenario_entry().first, root_.scenario_entry().second) {
    system_ = BootstrapSystem::real();
    system_.arguments = [] { return std::vector<std::string>{"kiv-code-setup.exe"}; };
    auto real_start = system_.start_process;
    system_.start_process = [this, real_start](const platform::ProcessStart& start) {
      ++dialogs_started_;
      return real_start(start);
    };
  }

  TestSystemRoot root_;
  ScopedVariable system_root_;
  ScopedVariable scenario_;
  BootstrapSystem system_;
  int dialogs_started_ = 0;
};

TEST_F(BootstrapBody, OwnProgramNotFoundOrNotOpenedStopsBeforeTheDialog) {
  struct Case {
    bool path_fails;  // else the open fails
    std::uint32_t error;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {true, code::file_not_found, 1},  {true, code::access_denied, 16},
      {false, code::file_not_found, 1}, {false, code::sharing_violation, 1},
      {false, code::access_denied, 16}, {false, code::disk_full, 11},
  };
  root_.set_scenario("read\nsend 2\nread-all\n");
  for (const auto& c : cases) {
    BootstrapSystem system = system_;
    if (c.path_fails) {
      system.own_path = [&c]() -> platform::Result<std::filesystem::path> {
        return platform::fail(c.error);
      };
    } else {
      system.open_own_file =
          [&c](const std::filesystem::path&) -> platform::Result<platform::Handle> {
        return platform::fail(c.error);
      };
    }
    EXPECT_EQ(bootstrap_main(stop_with_24, system), c.expected) << c.path_fails << " " << c.error;
  }
  EXPECT_EQ(dialogs_started_, 0);
  EXPECT_FALSE(root_.dialog_ran());
}

TEST_F(BootstrapBody, RuntimeNotBuiltStopsWithItsCodeWithoutAReply) {
  root_.set_scenario("read\nsend 2\nread-all\nexit 0\n");
  system_.make_runtime = []() -> platform::Result<std::unique_ptr<utils::Runtime>> {
    return platform::fail(code::disk_full);
  };
  bool flow_ran = false;
  const SetupFlow flow = flow_noting_run(flow_ran);
  EXPECT_EQ(bootstrap_main(flow, system_), 11);
  EXPECT_FALSE(flow_ran);
  const auto record = root_.record();
  EXPECT_EQ(record.lines.size(), 1u) << "only the script line";
  EXPECT_TRUE(record.end_of_input);
  EXPECT_EQ(record.exit_code, 0) << "the dialog ended before the body returned";
}

TEST_F(BootstrapBody, FailedWaitGivesItsCodeWhateverCameBefore) {
  root_.set_scenario("read\nsend 2\nread-all\nexit 0\n");
  std::uint32_t real_exit = 99;
  system_.wait_for_exit =
      [&real_exit](platform::Process& process) -> platform::Result<std::uint32_t> {
    real_exit = platform::wait_for_exit(process).value_or(98);
    return platform::fail(code::access_denied);
  };
  const SetupFlow success = [](const SetupContext&) -> asio::awaitable<SetupOutcome> {
    co_return dialog::Reply{.exit = 0, .code = {}, .receipt = dialog::Receipt{}, .space = {}};
  };
  EXPECT_EQ(bootstrap_main(success, system_), 16);
  EXPECT_EQ(real_exit, 0u);
  EXPECT_EQ(root_.record().lines.size(), 2u) << "the reply was sent before the wait";
}

TEST_F(BootstrapBody, ScriptLineNotWrittenStopsWithTheWriteCodeAndWaits) {
  root_.set_scenario("read-all\nexit 0\n");
  auto real_start = system_.start_process;
  system_.start_process = [real_start](const platform::ProcessStart& start) {
    auto started = real_start(start);
    if (started) {
      const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (full < 0) throw std::runtime_error("no /dev/full");
      started->input = platform::Handle(full);  // writes fail with ENOSPC
    }
    return started;
  };
  bool flow_ran = false;
  const SetupFlow flow = flow_noting_run(flow_ran);
  EXPECT_EQ(bootstrap_main(flow, system_), 11);
  EXPECT_FALSE(flow_ran);
  const auto record = root_.record();
  EXPECT_TRUE(record.lines.empty());
  EXPECT_EQ(record.exit_code, 0) << "the dialog ended before the body returned";
}

TEST_F(BootstrapBody, FlowThatThrowsEndsAsAFailedInstall) {
  root_.set_scenario("read\nsend 3\nread-all\nexit 0\n");
  const SetupFlow flow = [](const SetupContext&) -> asio::awaitable<SetupOutcome> {
    throw std::runtime_error("flow broke");
    co_return BelowAcceptedRelease{};
  };
  EXPECT_EQ(bootstrap_main(flow, system_), 1);
  const auto record = root_.record();
  ASSERT_EQ(record.lines.size(), 2u);
  EXPECT_EQ(test_support::decode_base64(record.lines[1]), R"({"exit":1,"receipt":null})");
}

}  // namespace
}  // namespace release_setup
