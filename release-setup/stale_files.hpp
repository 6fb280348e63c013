#pragma once
// What runs that were killed or crashed leave in the consent directory: launch directories
// (".tmp" and six letters or digits) and partial downloads ("setup-" + SHA-256 + ".partial")
// of releases no longer offered. Each can hold a whole package, so they are removed as soon
// as a run may be sure that no other run uses them.

#include <filesystem>

namespace release_setup {

// Removes the launch directories and the partial files of the program's own naming in
// `consent_directory`, except `keep` (this run's partial file, kept for its resume). Call it
// only with the install lock held: a run downloads and launches only while it holds the lock,
// so nothing of that naming is in use then. Links and files of any other name are left
// alone. Gives false when something could not be listed or removed.
bool remove_stale_setup_files(const std::filesystem::path& consent_directory,
                              const std::filesystem::path& keep);

}  // namespace release_setup
