// Whole runs killed at chosen points, each followed by a run left alone: that run resumes
// from what the killed one wrote (or downloads again once the package had left the partial
// file), ends with the setup program's answer, and leaves nothing of either run behind but
// the receipt, the floor, the lock and the setup logs. Kill points are events the release
// host or the consent directory shows, never a time.
//
// CI runs a handful of points; KIV_KILL_ANYWHERE_RUNS=N adds N points drawn at random
// (KIV_KILL_ANYWHERE_SEED fixes the draw), as scripts/kill-anywhere.sh does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "test-support/files.hpp"
#include "test-support/release_host.hpp"
#include "test-support/setup_child.hpp"
#include "utils/digest.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::OriginReply;
using test_support::OriginRequest;
using test_support::ReleaseHost;
using test_support::SetupAnswer;
using test_support::SetupMachine;

const fs::path setup_program = KIV_SETUP_PROGRAM;
const std::string installed_reply =
    R"({"code":"","exit":0,"receipt":{"AlreadyInstalled":false,"CleanupPending":false}})";

// Where the killed run stands when it is killed.
enum class Stage {
  download,      // the host has sent `bytes` of the package and holds the rest back
  last_byte,     // the partial file has reached the package's size
  verification,  // the package has left the partial file for the launch directory
  launch_wait,   // the setup program has started and not yet answered
};

struct KillPoint {
  std::string name;
  Stage stage;
  std::uint64_t bytes = 0;  // for Stage::download
  // Before the next run the host replaces the package: the killed run's partial file belongs
  // to a release no longer offered.
  bool release_replaced = false;
};

// A zombie is ended too: the program is killed or has exited, and is not reaped yet.
bool has_ended(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

std::optional<std::uint64_t> size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

// Names the runs left in the consent directory that are neither the receipt, the floor, the
// lock nor a setup log.
std::vector<std::string> leftovers(const SetupMachine& machine) {
  std::vector<std::string> names;
  for (const std::string& name : machine.consent_files()) {
    if (name == "install-consent" || name == "install-consent.lock" ||
        name == "Varnu.KivCode.Desktop.highest" ||
        (name.starts_with("setup-") && name.ends_with(".jsonl"))) {
      continue;
    }
    names.push_back(name);
  }
  return names;
}

// A launch directory stands in the consent directory (the floor's temporary file has a name
// of the same form, but is a file).
bool has_launch_directory(const SetupMachine& machine) {
  for (const std::string& name : machine.consent_files()) {
    if (name.starts_with(".tmp") && fs::is_directory(machine.consent_directory() / name)) {
      return true;
    }
  }
  return false;
}

class KillAnywhere : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto program = test_support::windows_setup_program(); !program) {
      GTEST_SKIP() << program.error();
    }
    // Large enough that the points between the first and the last byte are many, and that
    // the verification takes a while.
    host_.emplace(std::uint64_t{3} << 20);
    partial_ = "setup-" + utils::sha256_hex(host_->package()) + ".partial";
  }

  // Starts the program, waits until `reached` holds or the program ends, and kills it. Gives
  // whether the kill found it still running.
  bool kill_when(const SetupMachine& machine, const std::function<bool()>& reached) {
    auto started = platform::start_process(platform::ProcessStart{
        .program = setup_program,
        .arguments = {},
        .environment = machine.environment(),
        .input = platform::Stdio::null,
        .output = platform::Stdio::null,
        .error = platform::Stdio::null,
    });
    if (!started) {
      ADD_FAILURE() << "cannot start the program: " << platform::describe(started.error());
      return false;
    }
    const std::uint32_t pid = started->process.id();
    // Every wait ends: a point never reached within two minutes fails the case.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool seen = false;
    while (!(seen = reached()) && !has_ended(pid) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool running = !has_ended(pid);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    const auto code = platform::wait_for_exit(started->process);
    EXPECT_TRUE(seen || !running) << "the kill point was not reached within two minutes";
    return running && code && *code == (0xC0000000u | SIGKILL);
  }

  // Kills one run at `point`, then runs the program again and checks what it did.
  void kill_and_resume(const KillPoint& point) {
    SCOPED_TRACE(point.name);
    host_->reset();
    SetupMachine machine(*host_);
    const fs::path partial = machine.consent_directory() / partial_;
    const std::uint64_t size = host_->package().size();
    const fs::path stamp = machine.local_app_data() / "started";
    const fs::path go_on = machine.local_app_data() / "go-on";

    if (point.stage == Stage::download) {
      host_->answer(ReleaseHost::package_path(), [this, bytes = point.bytes](const auto& request) {
        OriginReply reply = OriginReply::file(request, host_->package());
        reply.stall_after = bytes;
        return reply;
      });
    }
    // The setup program holds its answer until the kill, so that no run can finish before its
    // kill point; one killed after the move may be in the verification or the launch.
    machine.set_answer(
        SetupAnswer{.status = 0, .output = installed_reply, .stamp = stamp, .hold_until = go_on});
    bool partial_seen = false;
    const bool killed = kill_when(machine, [&] {
      switch (point.stage) {
        case Stage::download:
          return size_of(partial) == point.bytes;
        case Stage::last_byte: {
          // Full, or moved on already: gone once it has been there.
          const auto now = size_of(partial);
          if (now) partial_seen = true;
          return now == size || (partial_seen && !now);
        }
        case Stage::verification:
          return !fs::exists(partial) && has_launch_directory(machine);
        case Stage::launch_wait:
          return fs::exists(stamp);
      }
      return false;
    });
    // The held setup program may go now; nothing waits for it any more.
    test_support::write_file(go_on, "");
    EXPECT_TRUE(killed) << "the run ended before its kill point";
    if (point.stage == Stage::verification) {
      ++after_move_;
      // The setup program had not started: the kill came inside the verification.
      if (!fs::exists(stamp)) ++in_verification_;
    }
    const std::optional<std::uint64_t> left = size_of(partial);
    if (point.stage == Stage::download) {
      EXPECT_EQ(left, point.bytes);
    }

    // The next run, left alone.
    host_->reset();
    if (point.release_replaced) {
      host_->set_package(host_->signed_program({}, (std::uint64_t{3} << 20) + 4096));
    }
    machine.set_answer(SetupAnswer{.status = 0, .output = installed_reply});
    const std::size_t before = host_->requests_for(ReleaseHost::package_path()).size();
    const SetupMachine::Run next = machine.run(setup_program);
    EXPECT_FALSE(next.timed_out);
    EXPECT_EQ(next.exit_code, 0u) << next.standard_error;
    EXPECT_EQ(next.standard_error.find("setup_files_cleanup_pending"), std::string::npos)
        << next.standard_error;
    const auto messages = machine.dialog_messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().dump(), installed_reply) << "the final reply is the setup program's";

    const auto requests = host_->requests_for(ReleaseHost::package_path());
    const std::vector<OriginRequest> fetched(requests.begin() + static_cast<std::ptrdiff_t>(before),
                                             requests.end());
    if (point.release_replaced) {
      ASSERT_EQ(fetched.size(), 1u);
      EXPECT_EQ(fetched[0].header("range"), std::nullopt) << "the new release from its start";
    } else if (left && *left == size) {
      EXPECT_TRUE(fetched.empty()) << "a complete partial file is not fetched again";
    } else {
      ASSERT_EQ(fetched.size(), 1u);
      const auto range = fetched[0].header("range");
      if (left && *left > 0) {
        EXPECT_EQ(range, "bytes=" + std::to_string(*left) + "-") << "resumed from the partial";
      } else {
        EXPECT_EQ(range, std::nullopt) << "downloaded again from the start";
      }
    }
    EXPECT_EQ(leftovers(machine), std::vector<std::string>{}) << "left behind";
  }

  std::optional<ReleaseHost> host_;
  std::string partial_;
  int after_move_ = 0;
  int in_verification_ = 0;
};

// Everything below `directory` open to every user, for a run as another one.
void open_to_everyone(const fs::path& directory) {
  fs::permissions(directory, fs::perms::all);
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::all);
  }
}

// What a killed run left and this run cannot remove is reported once on standard error; the
// rest is removed, and the installation goes on. As root the program runs as nobody, so that
// the left directory's mode holds.
TEST_F(KillAnywhere, ALeftoverThatCannotBeRemovedGivesTheNoticeAndTheRunGoesOn) {
  SetupMachine machine(*host_);
  const fs::path consent = machine.consent_directory();
  fs::create_directories(consent);
  const fs::path stuck = consent / ".tmpStUcK0";
  fs::create_directory(stuck);
  test_support::write_file(stuck / "KivCode-Desktop-Setup-1.2.3.exe", "MZ left by a killed run");
  const fs::path other_partial = consent / ("setup-" + std::string(64, 'b') + ".partial");
  test_support::write_file(other_partial, "an older release's first bytes");

  open_to_everyone(machine.local_app_data().parent_path());
  open_to_everyone(machine.system_root().root().parent_path());
  fs::permissions(host_->trust_bundle().parent_path(),
                  fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(host_->trust_bundle(), fs::perms::others_read, fs::perm_options::add);
  // Its content cannot go, so neither can it.
  fs::permissions(stuck, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);

  const bool root = ::geteuid() == 0;
  const SetupMachine::Run run = root ? machine.run("/usr/bin/setpriv", {},
                                                   {"--reuid=nobody", "--regid=nogroup",
                                                    "--clear-groups", "--", setup_program.string()})
                                     : machine.run(setup_program);
  fs::permissions(stuck, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0u) << run.standard_error;
  EXPECT_EQ(run.standard_error, "setup_files_cleanup_pending\n");
  const auto messages = machine.dialog_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().dump(), installed_reply);
  EXPECT_TRUE(fs::exists(stuck / "KivCode-Desktop-Setup-1.2.3.exe"));
  EXPECT_FALSE(fs::exists(other_partial));
  EXPECT_EQ(leftovers(machine), std::vector<std::string>{".tmpStUcK0"});
}

TEST_F(KillAnywhere, TheNextRunResumesFinishesAndLeavesNothingBehind) {
  const std::uint64_t size = host_->package().size();
  std::vector<KillPoint> points = {
      {"after the first byte", Stage::download, 1},
      {"half way", Stage::download, size / 2},
      {"half way, and the next run is offered another package", Stage::download, size / 2, true},
      {"before the last byte", Stage::download, size - 1},
      {"at the last byte", Stage::last_byte},
      {"during the verification", Stage::verification},
      {"while the setup program runs", Stage::launch_wait},
  };
  if (const char* runs = std::getenv("KIV_KILL_ANYWHERE_RUNS")) {
    const char* seed_text = std::getenv("KIV_KILL_ANYWHERE_SEED");
    const auto seed = seed_text != nullptr
                          ? std::strtoull(seed_text, nullptr, 10)
                          : static_cast<unsigned long long>(std::random_device{}());
    std::printf("kill-anywhere: seed %llu\n", seed);
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::uint64_t> byte(1, size - 1);
    std::uniform_int_distribution<int> stage(0, 9);
    for (long i = std::strtol(runs, nullptr, 10); i > 0; --i) {
      // Mostly inside the download, where most of the time goes.
      switch (stage(random)) {
        case 0:
          points.push_back({"random: at the last byte", Stage::last_byte});
          break;
        case 1:
          points.push_back({"random: during the verification", Stage::verification});
          break;
        case 2:
          points.push_back({"random: while the setup program runs", Stage::launch_wait});
          break;
        default: {
          const std::uint64_t at = byte(random);
          points.push_back({"random: after byte " + std::to_string(at), Stage::download, at});
        }
      }
    }
  }
  for (const KillPoint& point : points) kill_and_resume(point);
  // Where the kills after the move came; the two differ only in what the next run removes.
  std::printf(
      "kill-anywhere: %d of %d kills after the move came before the setup program's start\n",
      in_verification_, after_move_);
}

}  // namespace
