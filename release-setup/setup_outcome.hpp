#pragma once
// How a run's result becomes one code: the release steps' errors, HTTP statuses the caller
// does not accept, the flow's outcome as the final `Reply`, and the exit rule.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "release-setup/dialog/messages.hpp"
#include "release-setup/setup_codes.hpp"
#include "utils/json_reader.hpp"

namespace release_setup {

// The error of the release steps (manifest fetch, client construction): a known failure, a
// message, a JSON reading error, a client-building error (carried as its display text;
// nothing here looks inside it), or the step's deadline.
struct SetupError {
  struct ClientBuild {
    std::string message;
  };
  struct Deadline {};

  std::variant<SetupFailure, std::string, utils::JsonReadError, ClientBuild, Deadline> value;
};

// The deadline gives 20, a carried failure its own number, anything else 25.
std::uint8_t setup_error_code(const SetupError& error);

// What the status rule reads of an HTTP response: its status and whether a header is there.
template <class Response>
concept ResponseHead = requires(const Response& response, std::string_view name) {
  { response.status() } -> std::convertible_to<std::uint16_t>;
  { response.has_header(name) } -> std::convertible_to<bool>;
};

// For a status the caller does not accept: 407 is the proxy; 403 is a restriction when the
// edge network answered ("cf-ray"), else the proxy; anything else is the manifest host.
template <ResponseHead Response>
SetupFailure failure_from_status(const Response& response) {
  const std::uint16_t status = response.status();
  if (status == 407) return SetupFailure::Proxy;
  if (status == 403) {
    return response.has_header("cf-ray") ? SetupFailure::Restricted : SetupFailure::Proxy;
  }
  return SetupFailure::Manifest;
}

// A stop carries one code; 0 marks the offer below the accepted-release floor.
struct SetupStop {
  std::uint8_t code = 0;
  friend bool operator==(const SetupStop&, const SetupStop&) = default;
};

using SetupOutcome = std::variant<SetupStop, Reply>;

Reply final_reply(const SetupOutcome& outcome);

// Success and cancellation count only when the dialog confirms them with its own exit code.
std::uint8_t exit_code(std::uint8_t flow_code, std::uint32_t dialog_exit_code);

}  // namespace release_setup
