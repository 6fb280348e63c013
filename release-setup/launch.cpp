#include "release-setup/launch.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"

namespace release_setup {
namespace {

namespace fs = std::filesystem;

// The receipt copy always has this name, whatever the profile calls the receipt.
constexpr std::string_view receipt_copy_name = "install-consent";
constexpr std::string_view launch_directory_prefix = ".tmp";
constexpr std::size_t launch_directory_random = 6;
// Drawing a taken name 64 times in a row means something else is wrong.
constexpr int launch_directory_attempts = 64;

SetupFailure io_failure(const platform::Error& error) {
  return failure_from_io(error);
}

// Exit statuses a setup program may report: success, its failures 1 and 2, a cancel, and the
// codes 10 to 19 that it shares with us.
bool is_installer_exit(std::uint32_t status) {
  return status <= 3 || (status >= 10 && status <= 19);
}

bool is_reason_text(std::string_view code) {
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

struct ChildOutput {
  std::string bytes;
  std::optional<platform::Error> error;
};

// Reads until the end of the stream or one byte past the limit, so that an answer that is
// too long is told from one that is exactly the limit.
ChildOutput read_answer(const platform::Handle& output) {
  ChildOutput result;
  std::array<std::byte, installer_output_limit + 1> buffer{};
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = platform::read(output, std::span(buffer).subspan(filled));
    if (!n) {
      result.error = n.error();
      break;
    }
    if (*n == 0) break;
    filled += *n;
  }
  result.bytes.assign(reinterpret_cast<const char*>(buffer.data()), filled);
  return result;
}

}  // namespace

platform::ProcessStart installer_environment(platform::ProcessStart start) {
  start.environment.clear();
  for (const std::string_view name : INSTALLER_ENVIRONMENT) {
    const bool present = std::any_of(
        start.environment.begin(), start.environment.end(),
        [&](const auto& entry) { return platform::same_environment_name(entry.first, name); });
    if (present) continue;
    if (auto value = platform::get_environment_variable(name)) {
      start.environment.emplace_back(std::string(name), std::move(*value));
    }
  }
  return start;
}

std::expected<fs::path, IoError> create_launch_directory(const fs::path& directory) {
  platform::Error last{platform::win32_error::already_exists, 0};
  for (int attempt = 0; attempt < launch_directory_attempts; ++attempt) {
    auto suffix = platform::random_name(launch_directory_random);
    if (!suffix) return std::unexpected(IoError::system(suffix.error()));
    fs::path candidate = directory / (std::string(launch_directory_prefix) + *suffix);
    auto made = platform::create_directory(candidate);
    if (made) return candidate;
    last = made.error();
    if (last.code != platform::win32_error::already_exists) break;
  }
  return std::unexpected(IoError::system(last));
}

void report_cleanup_pending() {
  // A notice that cannot be written is dropped with it.
  std::fputs("setup_files_cleanup_pending\n", stderr);
  std::fflush(stderr);
}

void remove_launch_directory(const fs::path& directory) {
  if (!platform::remove_directory_tree(directory)) report_cleanup_pending();
}

std::expected<InstallerRun, SetupFailure> launch_installer(
    const InstallerPackage& package, const fs::path& launch_directory, const fs::path& partial_path,
    const std::vector<std::string>& arguments, const std::optional<fs::path>& setup_log,
    const ProgramVerifier& verify) {
  if (auto copied = write_consent_receipt(launch_directory / receipt_copy_name,
                                          package.license_revision, package.terms_revision);
      !copied) {
    return std::unexpected(failure_from_io(copied.error()));
  }

  // From here on the partial file is gone: whatever happens next, the next run downloads anew.
  const fs::path program = launch_directory / package.name;
  if (auto moved =
          platform::move_file(partial_path, program, platform::move_flag::replace_existing);
      !moved) {
    return std::unexpected(io_failure(moved.error()));
  }

  // Held until the program has ended, so the verified file cannot be swapped meanwhile.
  auto verified = verify(program, package);
  if (!verified) {
    return std::unexpected(verified.error() == VerificationFailure::Trust
                               ? SetupFailure::Signature
                               : SetupFailure::Integrity);
  }

  platform::ProcessStart start = installer_environment(platform::ProcessStart{});
  start.program = program;
  if (setup_log) start.environment.emplace_back("KIV_CODE_SETUP_LOG", setup_log->string());
  start.arguments = arguments;
  start.input = platform::Stdio::inherit;
  start.output = platform::Stdio::pipe;
  start.error = platform::Stdio::null;

  auto child = platform::start_process(start);
  if (!child) return std::unexpected(io_failure(child.error()));

  ChildOutput answer = read_answer(child->output);
  // A child that goes on writing now gets a broken pipe instead of filling our memory.
  child->output.reset();
  auto exit_status = platform::wait_for_exit(child->process);
  child = {};
  verified->reset();

  if (!exit_status) return std::unexpected(io_failure(exit_status.error()));
  if (answer.error) return std::unexpected(io_failure(*answer.error));
  if (answer.bytes.size() > installer_output_limit) return std::unexpected(SetupFailure::Other);
  return InstallerRun{*exit_status, std::move(answer.bytes)};
}

std::expected<dialog::Reply, SetupFailure> accept_installer_reply(const InstallerRun& run) {
  const std::uint32_t status = run.exit_status;
  if (!is_installer_exit(status)) return std::unexpected(SetupFailure::Other);
  const auto exit = static_cast<std::uint8_t>(status);
  if (run.output.empty() && (status == 1 || status == 2 || status == 12))
    return dialog::Reply{.exit = exit};

  auto reply = dialog::parse_reply(run.output);
  if (!reply) return std::unexpected(SetupFailure::Other);
  const bool accepted = reply->exit == exit && reply->receipt.has_value() == (status == 0) &&
                        reply->code.has_value() && is_reason_text(*reply->code) &&
                        (!reply->code->empty() || status == 0);
  if (!accepted) return std::unexpected(SetupFailure::Other);
  return std::move(*reply);
}

std::expected<dialog::Reply, SetupFailure> update_consent_receipt(const ConsentContext& context,
                                                                  dialog::Reply reply) {
  if (reply.exit != success_code || !reply.receipt) return reply;
  auto requirement =
      read_consent_receipt(context.receipt_path, context.license_revision, context.terms_revision);
  if (!requirement) return std::unexpected(failure_from_io(requirement.error()));
  if (*requirement == ConsentRequirement::Neither) return reply;
  if (auto written = write_consent_receipt(context.receipt_path, context.license_revision,
                                           context.terms_revision);
      !written) {
    return std::unexpected(failure_from_io(written.error()));
  }
  return reply;
}

}  // namespace release_setup
