// The release manifest as fetched: the JSON text, its records and the whole validation, for
// every surface on the platform the program runs on and one other.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "release-setup/manifest_validation.hpp"
#include "utils/json_reader.hpp"

namespace {

constexpr std::string_view base = "https://download.varnu.example/kiv-code";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = utils::parse_json_value(fuzz::text_of(data, size));
  if (!value) return 0;
  using release_setup::Platform;
  using release_versions::Surface;
  for (const Surface surface :
       {Surface::Terminal, Surface::Desktop, Surface::DesktopNsis, Surface::DesktopMsi}) {
    (void)release_setup::process_manifest(*value, base, surface, Platform::Win32X64);
  }
  (void)release_setup::process_manifest(*value, base, Surface::Desktop, Platform::LinuxX64);
  if (value->is_object() && value->contains("legal")) {
    nlohmann::json legal = (*value)["legal"];
    (void)release_setup::read_legal(std::move(legal));
  }
  return 0;
}
