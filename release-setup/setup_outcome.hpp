#pragma once
// How a run's result becomes one code: the release steps' errors, HTTP statuses the caller
// does not accept, the flow's outcome as the final `Reply`, and the exit rule.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "http-client/error.hpp"
#include "release-setup/dialog/messages.hpp"
#include "release-setup/setup_codes.hpp"
#include "utils/json_reader.hpp"

namespace release_setup {

// The one text a release step fails with when it has no other value to carry.
enum class SetupMessage : std::uint8_t {
  ManifestUnavailable,  // "manifest_unavailable"
};

std::string_view describe(SetupMessage message);

// The error of the release steps (manifest fetch, client construction): a known failure, a
// message, a JSON reading error, a client-building error, or the step's deadline. The JSON
// and client errors are kept whole as the cause.
struct SetupError {
  struct Json {
    utils::JsonReadError cause;
    const utils::JsonReadError& source() const { return cause; }
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct ClientBuild {
    http_client::ClientBuildError cause;
    const http_client::ClientBuildError& source() const { return cause; }
  };
  struct Deadline {
    friend bool operator==(const Deadline&, const Deadline&) = default;
  };

  std::variant<SetupFailure, SetupMessage, Json, ClientBuild, Deadline> value;
};

// For diagnostics: a carried failure shows its variant name, a wrapped cause its own text.
std::string describe(const SetupError& error);

// The deadline gives 20, a carried failure its own number, anything else 25.
SetupFailure setup_error_code(const SetupError& error);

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

// The flow's stop for an offer below the accepted-release floor: it reaches the dialog as
// exit 14 with the reason "below_accepted_release".
struct BelowAcceptedRelease {
  friend bool operator==(const BelowAcceptedRelease&, const BelowAcceptedRelease&) = default;
};

// What the flow ends with: a stop with a failure's code, the below-floor stop, or a whole
// `Reply` (the disk-space stop, the cancelled run, the setup program's judged answer).
using SetupOutcome = std::variant<SetupFailure, BelowAcceptedRelease, dialog::Reply>;

dialog::Reply final_reply(const SetupOutcome& outcome);

// Success and cancellation count only when the dialog confirms them with its own exit code.
std::uint8_t exit_code(std::uint8_t flow_code, std::uint32_t dialog_exit_code);

}  // namespace release_setup
