#include "release-setup/dialog/dialog_process.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "platform/system_paths.hpp"
#include "release-setup/dialog/dialog_script.hpp"

namespace release_setup::dialog {

namespace {

constexpr std::uint32_t max_path = 260;
constexpr std::string_view dialog_host_relative = "WindowsPowerShell/v1.0/powershell.exe";

// Every inherited spelling of the name goes, so that the dialog reads our value whichever one
// the system would find first.
void set_variable(platform::EnvironmentBlock& environment, std::string_view name,
                  std::string value) {
  std::erase_if(environment, [name](const auto& entry) {
    return platform::same_environment_name(entry.first, name);
  });
  environment.emplace_back(std::string(name), std::move(value));
}

}  // namespace

std::expected<std::filesystem::path, IoError> dialog_host_path() {
  auto system = platform::get_system_directory(max_path);
  if (!system) return std::unexpected(IoError::system(system.error()));
  if (system->units >= max_path) {
    return std::unexpected(IoError::fault(IoFault::SystemDirectoryTooLong));
  }
  return system->directory / dialog_host_relative;
}

platform::ProcessStart dialog_process_start(const std::filesystem::path& dialog_host,
                                            const std::filesystem::path& own_program,
                                            platform::EnvironmentBlock environment) {
  set_variable(environment, "KIV_CODE_SETUP_EXE", own_program.string());
  set_variable(environment, "KIV_CODE_SETUP_MODE", "bootstrap");
  set_variable(environment, "KIV_CODE_SETUP_CONSENT", "neither");
  return platform::ProcessStart{
      .program = dialog_host,
      .arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy",
                    "RemoteSigned", "-Command", std::string(DIALOG_COMMAND)},
      .environment = std::move(environment),
      .input = platform::Stdio::pipe,
      .output = platform::Stdio::pipe,
      .error = platform::Stdio::inherit,
      .creation_flags = platform::creation_flag::no_window,
  };
}

}  // namespace release_setup::dialog
