#pragma once
// What the user has agreed to, remembered per user in the consent directory: the receipt of
// the accepted license and terms revisions, and the accepted-release floor (the highest
// release the user ever agreed to install).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "release-setup/setup_codes.hpp"

namespace release_setup {

// Which documents the user still has to accept: 1 for the license, 2 for the terms.
enum class ConsentRequirement : std::uint8_t {
  Neither = 0,
  License = 1,
  Terms = 2,
  Both = 3,
};

// "neither", "license", "terms" or "both".
std::string_view consent_requirement_text(ConsentRequirement requirement);

// Built once by the setup flow; the views point into values the flow keeps.
struct ConsentContext {
  std::filesystem::path receipt_path;
  std::string_view registration;  // names the floor file: <registration>.highest
  std::string_view version;       // the offered release, as the manifest gives it
  std::string_view license_revision;
  std::string_view terms_revision;
};

struct ConsentVerdict {
  struct Stop {
    SetupFailure code;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  // The offer is below the accepted-release floor.
  struct BelowFloor {
    friend bool operator==(const BelowFloor&, const BelowFloor&) = default;
  };
  struct Proceed {
    ConsentRequirement requirement;
    bool raise_floor;  // the floor's text differs from the offered version
    friend bool operator==(const Proceed&, const Proceed&) = default;
  };

  std::variant<Stop, BelowFloor, Proceed> value;
  friend bool operator==(const ConsentVerdict&, const ConsentVerdict&) = default;
};

// $LOCALAPPDATA/Varnu/install-consent; "install_consent_directory_unavailable" when the
// variable is unset or not an absolute path.
std::expected<std::filesystem::path, IoError> default_receipt_path();

// The consent directory (the receipt's parent). A missing one is fine, it is made later; one
// that is a link or reparse point gives Location.
std::expected<std::filesystem::path, SetupFailure> check_consent_directory(
    const ConsentContext& context);

// Compares the receipt at `path` with the wanted revisions. A missing, oversized or
// malformed receipt asks for both; only an unreadable one is an error.
std::expected<ConsentRequirement, IoError> read_consent_receipt(const std::filesystem::path& path,
                                                                std::string_view license_revision,
                                                                std::string_view terms_revision);

// Replaces the receipt at `path` (creating its directory) with the given revisions and the
// time of writing; a failed write leaves the previous receipt as it was.
std::expected<void, IoError> write_consent_receipt(const std::filesystem::path& path,
                                                   std::string_view license_revision,
                                                   std::string_view terms_revision);

// Whether the offer may be installed over `installed` (the installed version text, if any)
// and above the floor, and which documents still need consent.
ConsentVerdict consent_requirement(const ConsentContext& context,
                                   std::optional<std::string_view> installed);

// Replaces the floor file's text with the offered version.
std::expected<void, SetupFailure> raise_release_floor(const ConsentContext& context);

}  // namespace release_setup
