#include "release-setup/setup_outcome.hpp"

namespace release_setup {

namespace {

constexpr std::string_view below_accepted_release = "below_accepted_release";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::uint8_t setup_error_code(const SetupError& error) {
  return std::visit(Overloaded{
                        [](const SetupError::Deadline&) { return code_of(SetupFailure::Offline); },
                        [](SetupFailure failure) { return code_of(failure); },
                        [](const auto&) { return code_of(SetupFailure::Manifest); },
                    },
                    error.value);
}

Reply final_reply(const SetupOutcome& outcome) {
  if (const auto* reply = std::get_if<Reply>(&outcome)) return *reply;
  const std::uint8_t code = std::get<SetupStop>(outcome).code;
  if (code == 0) {
    return Reply{.exit = code_of(SetupFailure::Older), .code = std::string(below_accepted_release)};
  }
  return Reply{.exit = code};
}

std::uint8_t exit_code(std::uint8_t flow_code, std::uint32_t dialog_exit_code) {
  if (flow_code == cancelled_code || flow_code == success_code) {
    return dialog_exit_code == flow_code ? flow_code : code_of(SetupFailure::Other);
  }
  return flow_code;
}

}  // namespace release_setup
