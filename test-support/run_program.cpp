#include "test-support/run_program.hpp"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"

namespace test_support {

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
  const auto pid = static_cast<pid_t>(started->process.id());

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool killed = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, limit, [&] { return done; })) {
      killed = true;
      ::kill(pid, SIGKILL);
    }
  });
  auto code = platform::wait_for_exit(started->process);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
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
