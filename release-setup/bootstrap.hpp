#pragma once
// The top of the program: the process entry, the one-time crypto provider, and the body that
// owns the dialog process from its start to its end, runs the setup flow on a single-threaded
// runtime, reports the outcome to the dialog and computes the exit code.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/process.hpp"
#include "release-setup/setup_context.hpp"
#include "release-setup/setup_outcome.hpp"
#include "utils/runtime.hpp"

namespace release_setup {

// The setup flow, run on the context's runtime; the context outlives it.
using SetupFlow = std::function<boost::asio::awaitable<SetupOutcome>(const SetupContext& context)>;

// The system calls of the body that tests replace to make one of them fail.
struct BootstrapSystem {
  std::function<std::vector<std::string>()> arguments;
  std::function<platform::Result<std::filesystem::path>()> own_path;
  std::function<platform::Result<platform::Handle>(const std::filesystem::path&)> open_own_file;
  std::function<platform::Result<platform::StartedProcess>(const platform::ProcessStart&)>
      start_process;
  std::function<platform::Result<std::unique_ptr<utils::Runtime>>()> make_runtime;
  std::function<platform::Result<std::uint32_t>(platform::Process&)> wait_for_exit;

  static BootstrapSystem real();
};

std::uint8_t bootstrap_main(const SetupFlow& flow,
                            const BootstrapSystem& system = BootstrapSystem::real());

// Runs the body with the real system; the body installs the process-wide crypto provider
// once the dialog is under way, before the flow builds any client.
std::uint8_t setup_main(const SetupFlow& flow);

// What `main` does: the process-wide platform setup, then `setup_main`.
int program_main(const SetupFlow& flow);

}  // namespace release_setup
