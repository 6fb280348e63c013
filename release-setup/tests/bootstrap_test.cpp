// The program body with one system call made to fail, against the scripted test dialog.
#include "release-setup/bootstrap.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/environment.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/test_dialog.hpp"

namespace release_setup {
namespace {

namespace asio = boost::asio;
namespace code = platform::win32_error;
using test_support::ScopedVariable;
using test_support::TestSystemRoot;

// Completes without suspending. 24 is no expected code of the failed-call tests below, so getting
// it there would show that the flow was reached.
asio::awaitable<SetupOutcome> stop_with_24(const SetupContext&) {
  co_return SetupFailure::Integrity;
}

// Stops with 24 like the flow above, and notes that it ran.
SetupFlow flow_noting_run(bool& ran) {
  // The flag is captured by reference and the capture lives in the closure, not in the coroutine
  // frame. Both the bool and the returned SetupFlow must therefore outlive the run, which is why
  // the callers hold them in named locals.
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
    // Starts from the real calls, so a test replaces just the one it wants to fail and the rest of
    // the body runs as usual.
    system_ = BootstrapSystem::real();
    system_.arguments = [] { return std::vector<std::string>{"kiv-code-setup.exe"}; };
    // Copied out before the member is overwritten: calling system_.start_process from inside the
    // wrapper would call the wrapper again without end. The wrapper holds `this`, so copies of
    // system_ made by the tests still count into the same dialogs_started_.
    auto real_start = system_.start_process;
    system_.start_process = [this, real_start](const platform::ProcessStart& start) {
      ++dialogs_started_;
      return real_start(start);
    };
  }

  // Declared before the two variables because their initialisers read it, and destroyed after
  // them.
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
  // The code depends on the error and not on which of the two calls failed: file_not_found gives 1
  // and access_denied gives 16 either way.
  const Case cases[] = {
      {true, code::file_not_found, 1},  {true, code::access_denied, 16},
      {false, code::file_not_found, 1}, {false, code::sharing_violation, 1},
      {false, code::access_denied, 16}, {false, code::disk_full, 11},
  };
  // A script that would answer normally, so a dialog started too early would leave its mark in
  // dialog_ran() below.
  root_.set_scenario("read\nsend 2\nread-all\n");
  for (const auto& c : cases) {
    // A copy for each case, so the failing call set here does not carry over into the next case.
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
  // The sleep comes after the input has ended, so a body that returned without waiting would come
  // back before the dialog had exited and the record would lack its exit code.
  root_.set_scenario("read\nsend 2\nread-all\nsleep 200\nexit 0\n");
  system_.make_runtime = []() -> platform::Result<std::unique_ptr<utils::Runtime>> {
    return platform::fail(code::disk_full);
  };
  bool flow_ran = false;
  const SetupFlow flow = flow_noting_run(flow_ran);
  EXPECT_EQ(bootstrap_main(flow, system_), 11);
  EXPECT_FALSE(flow_ran);
  // The dialog was already running when the runtime failed: it got the script line, then the end
  // of its input, and no reply line in between.
  const auto record = root_.record();
  EXPECT_EQ(record.lines.size(), 1u) << "only the script line";
  EXPECT_TRUE(record.end_of_input);
  EXPECT_EQ(record.exit_code, 0) << "the dialog ended before the body returned";
}

// The error of the wait outranks the outcome reached before it. In the first case the flow
// succeeds and its reply is delivered, which alone would mean exit 0, yet access_denied from the
// wait makes the result 16.
TEST_F(BootstrapBody, FailedWaitGivesItsCodeWhateverCameBefore) {
  struct Case {
    const char* what;
    const char* scenario;  // the dialog stays a while after the pipes close
    // Set for the case whose reply must fail: the flow then holds its reply back until the dialog
    // has closed its pipes.
    bool flow_awaits_dialog_end;
    std::uint32_t wait_error;
    std::uint8_t expected;
    std::size_t lines;  // what the dialog read: the script line, then the reply if sent
  };
  const Case cases[] = {
      {"a reply sent", "read\nsend 2\nread-all\nsleep 200\nexit 0\n", false, code::access_denied,
       16, 2},
      {"a bad first byte", "read\nsend 4\nread-all\nsleep 200\nexit 0\n", false,
       code::access_denied, 16, 1},
      {"no first byte", "read\nclose-output\nread-all\nsleep 200\nexit 0\n", false, code::disk_full,
       11, 1},
      {"a reply not written", "read\nsend 3\nclose-input\nclose-output\nsleep 200\nexit 0\n", true,
       code::disk_full, 11, 1},
  };
  // The reply to a dialog that has closed its input fails with a broken pipe, as in the program.
  std::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root_.set_scenario(c.scenario);
    std::optional<std::uint32_t> real_exit;
    BootstrapSystem system = system_;
    // Waits for the real process first and reports the failure afterwards, so the dialog has truly
    // ended and its record is complete when the checks below read it.
    system.wait_for_exit = [&](platform::Process& process) -> platform::Result<std::uint32_t> {
      if (auto ended = platform::wait_for_exit(process)) real_exit = *ended;
      return platform::fail(c.wait_error);
    };
    const SetupFlow success = [&c](const SetupContext& context) -> asio::awaitable<SetupOutcome> {
      // The script closes its input before its output. Once the output is seen to end, the input
      // is closed too, so the reply is sure to hit a broken pipe instead of racing with the
      // dialog.
      if (c.flow_awaits_dialog_end) {
        const auto signal = context.dialog.read_signal();
        EXPECT_TRUE(signal && !*signal) << "the dialog's output ended";
      }
      co_return dialog::Reply{.exit = 0, .code = {}, .receipt = dialog::Receipt{}, .space = {}};
    };
    EXPECT_EQ(bootstrap_main(success, system), c.expected);
    // An empty optional also fails this check, so it proves both that the wait was called and that
    // the dialog exited with 0.
    EXPECT_EQ(real_exit, 0u) << "the body waited for the dialog";
    const auto record = root_.record();
    EXPECT_EQ(record.lines.size(), c.lines);
    EXPECT_EQ(record.exit_code, 0);
  }
}

TEST_F(BootstrapBody, PipeEndThatFailsStopsBeforeTheFlowAndWaits) {
  struct Case {
    const char* what;
    bool input;        // else the output end is replaced
    const char* path;  // opened in place of the pipe end
    std::uint8_t expected;
    std::size_t lines;
  };
  const Case cases[] = {
      // Writes to /dev/full fail with ENOSPC.
      {"script line not written", true, "/dev/full", 11, 0},
      // Reading a directory fails: a read error is the dialog's silence, not a bad byte.
      {"first byte not read", false, "/", 12, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The script sends no first byte. Both cases must fail on the replaced pipe end, before an
    // answer from the dialog could matter.
    root_.set_scenario("read-all\nsleep 200\nexit 0\n");
    BootstrapSystem system = system_;
    auto real_start = system.start_process;
    system.start_process = [&c, real_start](const platform::ProcessStart& start) {
      auto started = real_start(start);
      if (started) {
        // The dialog itself starts normally and just the body's end of one pipe is exchanged. The
        // open mode follows the direction of use: the body writes to the dialog's input and reads
        // from its output. Opening "/" for reading succeeds, and the error comes with the first
        // read.
        const int fd = ::open(c.path, (c.input ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error(std::string("cannot open ") + c.path);
        (c.input ? started->input : started->output) = platform::Handle(fd);
      }
      return started;
    };
    bool flow_ran = false;
    const SetupFlow flow = flow_noting_run(flow_ran);
    EXPECT_EQ(bootstrap_main(flow, system), c.expected);
    EXPECT_FALSE(flow_ran);
    const auto record = root_.record();
    EXPECT_EQ(record.lines.size(), c.lines);
    EXPECT_EQ(record.exit_code, 0) << "the dialog ended before the body returned";
  }
}

TEST_F(BootstrapBody, DialogStartsWithInheritedErrorNoWindowAndItsVariablesReplaced) {
  // Old values are set for the three names so that the comparison below can tell a replaced
  // variable from one that was merely appended.
  const ScopedVariable exe("KIV_CODE_SETUP_EXE", "C:\\old.exe");
  const ScopedVariable mode("KIV_CODE_SETUP_MODE", "old");
  const ScopedVariable consent("KIV_CODE_SETUP_CONSENT", "both");
  root_.set_scenario("read\nsend 2\nread-all\nexit 0\n");
  std::optional<platform::ProcessStart> seen;
  auto real_start = system_.start_process;
  system_.start_process = [&seen, real_start](const platform::ProcessStart& start) {
    seen = start;
    return real_start(start);
  };
  EXPECT_EQ(bootstrap_main(stop_with_24, system_), 24);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->input, platform::Stdio::pipe);
  EXPECT_EQ(seen->output, platform::Stdio::pipe);
  EXPECT_EQ(seen->error, platform::Stdio::inherit);
  EXPECT_EQ(seen->creation_flags, platform::creation_flag::no_window);

  const std::set<std::string> setup_names = {"KIV_CODE_SETUP_EXE", "KIV_CODE_SETUP_MODE",
                                             "KIV_CODE_SETUP_CONSENT"};
  platform::EnvironmentBlock expected;
  for (auto& entry : platform::current_environment()) {
    if (!setup_names.contains(entry.first)) expected.push_back(std::move(entry));
  }
  expected.emplace_back("KIV_CODE_SETUP_EXE", system_.own_path().value().string());
  expected.emplace_back("KIV_CODE_SETUP_MODE", "bootstrap");
  expected.emplace_back("KIV_CODE_SETUP_CONSENT", "neither");
  auto environment = seen->environment;
  // The order of the block does not matter here, so both sides are sorted. Comparing whole lists
  // instead of looking up names also catches a duplicate, a leftover old value or a lost unrelated
  // variable.
  std::sort(expected.begin(), expected.end());
  std::sort(environment.begin(), environment.end());
  EXPECT_EQ(environment, expected) << "each setup variable once, with its new value";
}

TEST_F(BootstrapBody, FlowThatThrowsEndsAsAFailedInstall) {
  root_.set_scenario("read\nsend 3\nread-all\nexit 0\n");
  const SetupFlow flow = [](const SetupContext&) -> asio::awaitable<SetupOutcome> {
    // The co_return after the throw is never reached but makes the lambda a coroutine. Without it
    // the exception would leave the plain call itself, before there was an awaitable to wait on.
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
