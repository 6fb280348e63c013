#include "test-support/run_program.hpp"

#include <signal.h>

#include <stdexcept>

#include "platform/process.hpp"

namespace test_support {

KillAfter::KillAfter(pid_t pid, std::chrono::milliseconds limit)
    : watch_([this, pid, limit] {
        std::unique_lock lock(mutex_);
        if (!finished_.wait_for(lock, limit, [this] { return done_; })) {
          killed_ = true;
          ::kill(pid, SIGKILL);
        }
      }) {}

KillAfter::~KillAfter() {
  stop();
}

bool KillAfter::stop() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  finished_.notify_one();
  if (watch_.joinable()) watch_.join();
  return killed_;
}

ProgramRun run_program(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments,
                       const platform::EnvironmentBlock& environment,
                       std::chrono::milliseconds limit) {
  auto started = platform::start_process(platform::ProcessStart{
      .program = program,
      .arguments = arguments,
      .environment = environment,
      .input = platform::Stdio::null,
      .output = platform::Stdio::null,
      .error = platform::Stdio::inherit,
  });
  if (!started) {
    throw std::runtime_error("cannot start " + program.string() + ": " +
                             platform::describe(started.error()));
  }
  KillAfter watchdog(static_cast<pid_t>(started->process.id()), limit);
  auto code = platform::wait_for_exit(started->process);
  const bool killed = watchdog.stop();
  if (!code) throw std::runtime_error("wait failed: " + platform::describe(code.error()));
  return ProgramRun{*code, killed};
}

platform::EnvironmentBlock sanitizer_environment() {
  platform::EnvironmentBlock block;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (auto value = platform::get_environment_variable(name)) block.emplace_back(name, *value);
  }
  return block;
}

}  // namespace test_support
