#include "release-setup/bootstrap.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "http-client/transport.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/system_paths.hpp"
#include "release-setup/dialog/dialog_channel.hpp"
#include "release-setup/dialog/dialog_process.hpp"
#include "release-setup/dialog/messages.hpp"

namespace release_setup {

namespace {

namespace asio = boost::asio;

constexpr std::uint8_t command_line_refused = 2;

std::uint8_t io_code(const platform::Error& error) {
  return code_of(failure_from_io(error));
}

// Runs the flow to completion on the calling thread. A flow that throws, or that leaves the
// runtime without an outcome, has failed.
SetupOutcome run_flow(const SetupFlow& flow, const SetupContext& context) {
  std::optional<SetupOutcome> outcome;
  try {
    asio::co_spawn(context.runtime.io_context(), flow(context),
                   [&outcome](std::exception_ptr error, SetupOutcome result) {
                     if (!error) outcome = std::move(result);
                   });
    context.runtime.io_context().run();
  } catch (const std::exception&) {
    outcome.reset();
  }
  if (!outcome) return SetupFailure::Other;
  return *outcome;
}

// http_client::prepare_transport on a thread of its own for as long as this lives; on this
// thread when the system gives no other.
class PreparedTransport {
 public:
  PreparedTransport() {
    try {
      thread_ = std::jthread(http_client::prepare_transport);
    } catch (const std::system_error&) {
      http_client::prepare_transport();
    }
  }

 private:
  std::jthread thread_;
};

struct DialogRun {
  std::uint8_t code = 0;
  bool early_stop = false;  // the code stands as it is, without the exit rule
};

// Everything said with the dialog between its start and the closing of the pipes.
DialogRun converse(const SetupFlow& flow, const BootstrapSystem& system,
                   const platform::Handle& input, const platform::Handle& output) {
  // The local set-up of the flow's clients (crypto provider, system roots, the TLS library's
  // first context) runs beside the dialog's start, which takes far longer on Windows, so that
  // the offer does not wait for it; a client built before it is done waits for the rest.
  const PreparedTransport prepared;
  if (auto sent = dialog::send_dialog_script(input); !sent) return {io_code(sent.error()), true};

  // Without a signal the dialog refused our signature, or never came up.
  auto signal = dialog::read_dialog_signal(output);
  if (!signal || !*signal) return {code_of(SetupFailure::Signature), true};
  const auto language = dialog::language_of(**signal);
  if (!language) return {code_of(SetupFailure::Other), true};

  auto runtime = system.make_runtime();
  if (!runtime) return {io_code(runtime.error()), true};
  const SetupContext context{
      .dialog = {.input = input, .output = output},
      .language = *language,
      .clock = {},
      .runtime = **runtime,
  };
  const dialog::Reply reply = final_reply(run_flow(flow, context));

  // After a cancel the dialog has closed its output and is ending: nothing to tell it.
  if (reply.exit != cancelled_code) {
    if (auto sent = context.dialog.send(dialog::reply_to_json(reply)); !sent) {
      return {code_of(sent.error()), true};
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
      .make_runtime = utils::make_runtime,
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

  auto host = dialog::dialog_host_path();
  if (!host) return code_of(failure_from_io(host.error()));
  auto started = system.start_process(
      dialog::dialog_process_start(*host, *own_path, platform::current_environment()));
  if (!started) return io_code(started.error());

  const DialogRun run = converse(flow, system, started->input, started->output);

  // The dialog ends by itself once its input is closed; it is never ended from here.
  started->input.reset();
  started->output.reset();
  auto dialog_exit = system.wait_for_exit(started->process);
  if (!dialog_exit) return io_code(dialog_exit.error());
  if (run.early_stop) return run.code;
  return exit_code(run.code, *dialog_exit);
}

std::uint8_t setup_main(const SetupFlow& flow) {
  return bootstrap_main(flow);
}

int program_main(const SetupFlow& flow) {
  platform::initialize_process();
  return setup_main(flow);
}

}  // namespace release_setup
