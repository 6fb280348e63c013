#pragma once
// Validation of the whole release manifest and the choice of the package to download.
// Every address in a manifest follows one layout under the manifest's base URL (the
// manifest URL less "/latest.json", which ends with "/kiv-code"), so a manifest can point
// nowhere else; one bad entry anywhere refuses the whole manifest.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "release-setup/manifest_records.hpp"
#include "release-setup/setup_codes.hpp"
#include "release-versions/release_version.hpp"
#include "release-versions/surface.hpp"

namespace release_setup {

// The package the setup flow downloads, verifies and starts.
struct DownloadCandidate {
  std::string version;  // the manifest's "version" as written
  std::string name;
  std::string url;
  std::string sha256;
  std::string sha512;  // empty for an updater package
  std::uint64_t size = 0;
  Legal legal;
  // {"platforms": {<updater key>: {"signature": ..., "url": ...}}, "version": ...} for an
  // updater package; absent for a setup program.
  std::optional<nlohmann::json> updater;
  friend bool operator==(const DownloadCandidate&, const DownloadCandidate&) = default;
};

struct ReleaseSelection {
  std::optional<DownloadCandidate> candidate;  // absent when no package suits
  release_versions::ReleaseVersion version;
  release_versions::ReleaseVersion min_version;
  friend bool operator==(const ReleaseSelection&, const ReleaseSelection&) = default;
};

// Validates the manifest value as a whole and picks the package for the surface and platform.
// `base` is the manifest URL without its final "/latest.json". Every refusal is Manifest.
std::expected<ReleaseSelection, SetupFailure> process_manifest(nlohmann::json manifest,
                                                               std::string_view base,
                                                               release_versions::Surface surface,
                                                               Platform platform);

// True when the document lies at {root}/legal/{relative}, holds 1 to `limit` bytes and names
// a lowercase hexadecimal SHA-256.
bool check_legal_document(const Document& document, std::string_view root,
                          std::string_view relative, std::uint64_t limit);

// The candidate for a selected entry: Candidate when the source it needs is missing, Platform
// for a surface and platform it does not serve, Manifest for a bad field.
std::expected<DownloadCandidate, SetupFailure> build_candidate(Legal legal,
                                                               release_versions::Surface surface,
                                                               Platform platform,
                                                               std::string_view version,
                                                               const ReleaseFile& file);

}  // namespace release_setup
