#include "release-setup/bootstrap.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/system_paths.hpp"
#include "release-setup/dialog/dialog_process.hpp"
#include "release-setup/dialog/messages.hpp"
#include "utils/tls-provider/crypto_provider.hpp"

namespace release_setup {

namespace {

namespace asio = boost::asio;

constexpr std::uint8_t command_line_refused = 2;
constexpr std::uint8_t korean_signal = 2;
constexpr std::uint8_t other_language_signal = 3;

std::uint8_t io_code(const platform::Error& error) {
  return code_of(failure_from_io(error));
}

platform::Result<std::unique_ptr<asio::io_context>> make_single_threaded_runtime() {
  try {
    return std::make_unique<asio::io_context>(1);
  } catch (const std::exception&) {
    // Only running out of descriptors or memory can stop it: neither is permission denied
    // nor a full disk.
    return platform::fail(platform::win32_error::invalid_function);
  }
}

// Runs the flow to completion on the calling thread. A flow that throws, or that leaves the
// runtime without an outcome, has failed.
SetupOutcome run_flow(asio::io_context& runtime, const SetupFlow& flow,
                      const platform::Handle& input, const platform::Handle& output, bool korean) {
  std::optional<SetupOutcome> outcome;
  try {
    asio::co_spawn(runtime, flow(input, output, korean),
                   [&outcome](std::exception_ptr error, SetupOutcome result) {
                     if (!error) outcome = std::move(result);
                   });
    runtime.run();
  } catch (const std::exception&) {
    outcome.reset();
  }
  if (!outcome) return SetupStop{code_of(SetupFailure::Other)};
  return *outcome;
}

struct DialogRun {
  std::uint8_t code = 0;
  bool early_stop = false;  // the code stands as it is, without the exit rule
};

// Everything said with the dialog between its start and the closing of the pipes.
DialogRun converse(const SetupFlow& flow, const BootstrapSystem& system,
                   const platform::Handle& input, const platform::Handle& output) {
  if (auto sent = send_dialog_script(input); !sent) return {io_code(sent.error()), true};

  // Without a signal the dialog refused our signature, or never came up.
  auto signal = read_dialog_signal(output);
  if (!signal || !*signal) return {code_of(SetupFailure::Signature), true};
  if (**signal != korean_signal && **signal != other_language_signal) {
    return {code_of(SetupFailure::Other), true};
  }
  const bool korean = **signal == korean_signal;

  auto runtime = system.make_runtime();
  if (!runtime) return {io_code(runtime.error()), true};
  const Reply reply = final_reply(run_flow(**runtime, flow, input, output, korean));

  // After a cancel the dialog has closed its output and is ending: nothing to tell it.
  if (reply.exit != cancelled_code) {
    if (const std::uint8_t sent = send_dialog_message(input, reply_to_json(reply)); sent != 0) {
      return {sent, true};
    }
  }
  return {reply.exit, false};
}

}  // namespace

BootstrapSystem BootstrapSystem::real() {
  return BootstrapSystem{
      .arguments = platform::command_line_arguments,
      .own_path = platform::current_executable_path,
      .open_own_file =
          [](const std::filesystem::path& path) {
            return platform::create_file(path, platform::access::read, platform::share::read,
                                         platform::Disposition::open_existing);
          },
      .start_process = platform::start_process,
      .make_runtime = make_single_threaded_runtime,
      .wait_for_exit = platform::wait_for_exit,
  };
}

std::uint8_t bootstrap_main(const SetupFlow& flow, const BootstrapSystem& system) {
  if (system.arguments().size() != 1) return command_line_refused;

  auto own_path = system.own_path();
  if (!own_path) return io_code(own_path.error());
  // Held until the end, so that nobody rewrites or deletes the program while the dialog
  // checks its signature.
  auto own_file = system.open_own_file(*own_path);
  if (!own_file) return io_code(own_file.error());

  auto host = dialog_host_path();
  if (!host) return code_of(failure_from_io(host.error()));
  auto dialog =
      system.start_process(dialog_process_start(*host, *own_path, platform::current_environment()));
  if (!dialog) return io_code(dialog.error());

  const DialogRun run = converse(flow, system, dialog->input, dialog->output);

  // The dialog ends by itself once its input is closed; it is never ended from here.
  dialog->input.reset();
  dialog->output.reset();
  auto dialog_exit = system.wait_for_exit(dialog->process);
  if (!dialog_exit) return io_code(dialog_exit.error());
  if (run.early_stop) return run.code;
  return exit_code(run.code, *dialog_exit);
}

std::uint8_t setup_main(const SetupFlow& flow) {
  static std::once_flag crypto_provider_installed;
  std::call_once(crypto_provider_installed, utils::tls_provider::ensure_crypto_provider);
  return bootstrap_main(flow);
}

int program_main(const SetupFlow& flow) {
  platform::initialize_process();
  return setup_main(flow);
}

}  // namespace release_setup
