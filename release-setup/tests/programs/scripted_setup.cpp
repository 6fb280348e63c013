// The setup program's real entry with a flow scripted by the environment:
//   KIV_TEST_FLOW_OUTCOME  "stop CODE" or "reply JSON" (a `Reply` text); unset is "stop 1"
//   KIV_TEST_FLOW_OFFER    when set, first sends a small offer message and reads the
//                          download signal
//   KIV_TEST_FLOW_AWAIT_DIALOG_END  when set, reads the dialog's output to its end before
//                          giving the outcome
//   KIV_TEST_FLOW_RECORD   file that receives "korean 0|1", "offer SENT_CODE",
//                          "signal BYTE|end|error" and "timer fired"
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "release-setup/bootstrap.hpp"
#include "release-setup/dialog/dialog_channel.hpp"
#include "release-setup/dialog/messages.hpp"

namespace {

namespace asio = boost::asio;
using release_setup::SetupFailure;
using release_setup::SetupOutcome;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// "stop 0" is the below-floor stop; any other number stands for the failure of that code.
SetupOutcome scripted_outcome() {
  const std::string text = variable("KIV_TEST_FLOW_OUTCOME");
  if (text.rfind("reply ", 0) == 0) {
    if (auto reply = release_setup::dialog::parse_reply(text.substr(6))) return *reply;
    return static_cast<SetupFailure>(99);  // a broken scenario shows up as an odd code
  }
  if (text.rfind("stop ", 0) == 0) {
    const int code = std::stoi(text.substr(5));
    if (code == 0) return release_setup::BelowAcceptedRelease{};
    return static_cast<SetupFailure>(code);
  }
  return SetupFailure::Other;
}

std::string describe_signal(const platform::Result<std::optional<std::uint8_t>>& signal) {
  if (!signal) return "error";
  if (!*signal) return "end";
  return std::to_string(**signal);
}

std::string describe_sent(const std::expected<void, SetupFailure>& sent) {
  return std::to_string(sent ? 0 : +release_setup::code_of(sent.error()));
}

asio::awaitable<SetupOutcome> scripted_flow(const release_setup::SetupContext& context) {
  std::ofstream record(variable("KIV_TEST_FLOW_RECORD"), std::ios::app);
  const bool korean = context.language == release_setup::dialog::InterfaceLanguage::Korean;
  record << "korean " << (korean ? 1 : 0) << "\n";

  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  record << "timer fired\n";

  if (!variable("KIV_TEST_FLOW_OFFER").empty()) {
    const nlohmann::json offer = {{"version", "1.2.3"}};
    record << "offer " << describe_sent(context.dialog.send(offer)) << "\n";
    record << "signal " << describe_signal(context.dialog.read_signal()) << "\n";
  }
  if (!variable("KIV_TEST_FLOW_AWAIT_DIALOG_END").empty()) {
    for (;;) {
      auto signal = context.dialog.read_signal();
      if (!signal || !*signal) break;
    }
  }
  record.flush();
  co_return scripted_outcome();
}

}  // namespace

int main() {
  return release_setup::program_main(scripted_flow);
}
