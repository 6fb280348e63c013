#pragma once
// The disk-space check before and after the download: what each of three places will need,
// summed per volume, with a margin, against the room each volume offers the current user.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "release-setup/manifest_validation.hpp"

namespace release_setup {

// The first volume that falls short: its summed need plus the margin, and its free bytes
// available to the caller. They reach the dialog as the reply's "space" pair, in this order.
struct SpaceShortage {
  std::uint64_t required = 0;
  std::uint64_t available = 0;
  friend bool operator==(const SpaceShortage&, const SpaceShortage&) = default;
};

// What each place needs for a package of S bytes, E of which the partial file already holds:
// the partial file's directory S - E (S when the file is longer), the temporary directory and
// the download directory as below.
enum class FactorSet : std::uint8_t {
  Set0 = 0,  // temporary S, download 6·S
  Set1 = 1,  // temporary S, download 5·S: the setup flow's
  Set2 = 2,  // temporary 0, download 2·S
  Set3 = 3,  // temporary 5·S + the larger of S and `extra`, download 4·S
};

// Nothing when every volume has room. A place whose volume cannot be found is left unchecked
// and its need counts nowhere; the check itself never fails.
std::optional<SpaceShortage> check_disk_space(std::uint64_t size,
                                              const std::optional<std::filesystem::path>& partial,
                                              const std::filesystem::path& temporary_directory,
                                              const std::filesystem::path& download_directory,
                                              FactorSet factors, std::uint64_t extra = 0);

// The setup flow's check: the candidate's size, the user's temporary directory, factor set 1.
std::optional<SpaceShortage> precheck_disk_space(const std::filesystem::path& download_directory,
                                                 const DownloadCandidate& candidate,
                                                 const std::filesystem::path& partial);

}  // namespace release_setup
