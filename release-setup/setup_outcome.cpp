#include "release-setup/setup_outcome.hpp"

namespace release_setup {

namespace {

constexpr std::string_view below_accepted_release = "below_accepted_release";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string_view describe(SetupMessage message) {
  switch (message) {
    case SetupMessage::ManifestUnavailable:
      return "manifest_unavailable";
  }
  return {};
}

std::string describe(const SetupError& error) {
  return std::visit(
      Overloaded{
          [](SetupFailure failure) { return std::string(variant_name(failure)); },
          [](SetupMessage message) { return std::string(describe(message)); },
          [](const SetupError::Json& json) { return std::string(utils::describe(json.source())); },
          [](const SetupError::ClientBuild& build) { return build.source().display(); },
          [](const SetupError::Deadline&) { return std::string("deadline expired"); },
      },
      error.value);
}

SetupFailure setup_error_code(const SetupError& error) {
  return std::visit(Overloaded{
                        [](SetupFailure failure) { return failure; },
                        [](const SetupError::Deadline&) { return SetupFailure::Offline; },
                        [](SetupMessage) { return SetupFailure::Manifest; },
                        [](const SetupError::Json&) { return SetupFailure::Manifest; },
                        [](const SetupError::ClientBuild&) { return SetupFailure::Manifest; },
                    },
                    error.value);
}

dialog::Reply final_reply(const SetupOutcome& outcome) {
  return std::visit(
      Overloaded{
          [](SetupFailure failure) { return dialog::Reply{.exit = code_of(failure)}; },
          [](BelowAcceptedRelease) {
            return dialog::Reply{.exit = code_of(SetupFailure::Older),
                                 .code = std::string(below_accepted_release)};
          },
          [](const dialog::Reply& reply) { return reply; },
      },
      outcome);
}

std::uint8_t exit_code(std::uint8_t flow_code, std::uint32_t dialog_exit_code) {
  if (flow_code == cancelled_code || flow_code == success_code) {
    return dialog_exit_code == flow_code ? flow_code : code_of(SetupFailure::Other);
  }
  return flow_code;
}

}  // namespace release_setup
