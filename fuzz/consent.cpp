// The consent receipt and the accepted-release floor, as files in the consent directory: the
// input is written as both, and the verdict is asked for an offer and an installed version.

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz/fuzz_input.hpp"
#include "release-setup/consent.hpp"

namespace {

namespace fs = std::filesystem;

const std::string license_revision(64, 'a');
const std::string terms_revision = "2025-01-rc1";

// The consent directory of this process, removed when the run ends.
struct Directory {
  fs::path path = fs::temp_directory_path() / ("kiv-fuzz-consent-" + std::to_string(getpid()));
  Directory() { fs::create_directories(path); }
  ~Directory() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& directory() {
  static const Directory made;
  return made.path;
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const fs::path receipt = directory() / "receipt";
  write(receipt, text);
  (void)release_setup::read_consent_receipt(receipt, license_revision, terms_revision);

  // The first line is the installed version as the system registered it, the rest the floor.
  const auto [installed, floor] = fuzz::split_first_line(text);
  write(directory() / "kiv.highest", floor);
  const release_setup::ConsentContext context{receipt, "kiv", "1.2.3", license_revision,
                                              terms_revision};
  (void)release_setup::consent_requirement(context, installed);
  (void)release_setup::consent_requirement(context, std::nullopt);
  return 0;
}
