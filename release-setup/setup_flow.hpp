#pragma once
// The setup flow: from the dialog's first signal to one outcome. It finds the release, offers
// the documents that still need consent, waits for the user's go, takes the install lock,
// downloads, verifies and starts the setup program, and judges its answer.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "platform/handle.hpp"
#include "release-setup/consent.hpp"
#include "release-setup/setup_context.hpp"
#include "release-setup/setup_outcome.hpp"

namespace release_setup {

boost::asio::awaitable<SetupOutcome> run_bootstrap(const SetupContext& context);

// What the user's go leads to: the install lock with the setup log (when it could be made),
// a cancel, or a stop.
struct InstallSignal {
  platform::Handle lock;
  std::optional<platform::Handle> setup_log;
};
struct InstallCancelled {};
using InstallSignalResult =
    std::variant<InstallSignal, InstallCancelled, SetupFailure, BelowAcceptedRelease>;

// Waits for the go byte, then takes the lock and checks again what the offer was built on.
InstallSignalResult await_install_signal(const ConsentContext& context,
                                         const dialog::DialogChannel& dialog,
                                         ConsentRequirement shown,
                                         const std::filesystem::path& setup_log_path);

}  // namespace release_setup
