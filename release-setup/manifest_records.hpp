#pragma once
// The records of the release manifest and their readers. A reader takes a parsed JSON value,
// consumes it (its texts and lists move into the record) and checks only shape and types;
// the rules about values belong to the manifest validation.
//
// Every record reads from an object (members by name; members it does not name are ignored)
// or from an array (its fields in declaration order; trailing optional fields may be left
// off). Enumerations read from their name as a string or from an object with exactly that
// one member holding null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_reader.hpp"

namespace release_setup {

enum class PackageKind : std::uint8_t { Terminal = 0, Desktop = 1, Vscode = 2 };

enum class Platform : std::uint8_t { LinuxX64 = 0, DarwinArm64 = 1, DarwinX64 = 2, Win32X64 = 3 };

// "terminal", "desktop", "vscode".
std::string_view package_kind_name(PackageKind kind);
// "linux-x64", "darwin-arm64", "darwin-x64", "win32-x64": also the platform's text in
// download addresses and file names.
std::string_view platform_name(Platform platform);

// A downloadable file.
struct Artifact {
  std::string name;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::string sha512;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// One package of one kind for one platform.
struct ReleaseFile {
  PackageKind kind = PackageKind::Terminal;
  Platform platform = Platform::LinuxX64;
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string sha512;
  std::string url;
  std::optional<std::string> signature_url;
  std::optional<std::string> key_url;
  std::optional<Artifact> setup;
  // Updater entries by updater key, kept as JSON values; always an object.
  nlohmann::json updaters = nlohmann::json::object();
  friend bool operator==(const ReleaseFile&, const ReleaseFile&) = default;
};

struct ReleaseManifest {
  std::uint32_t schema = 0;
  std::string product;
  std::string version;
  std::string min_version = "0.0.0";
  std::vector<ReleaseFile> files;
  friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

// A legal text on the download host.
struct Document {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const Document&, const Document&) = default;
};

// One value per language of the legal texts.
template <class T>
struct Localized {
  T ko{};
  T en{};
  friend bool operator==(const Localized&, const Localized&) = default;
};

// A document the user accepts.
struct Agreement {
  std::string revision;
  Localized<Document> text;
  Localized<std::string> page;
  friend bool operator==(const Agreement&, const Agreement&) = default;
};

struct Privacy {
  Localized<std::string> page;
  friend bool operator==(const Privacy&, const Privacy&) = default;
};

struct Legal {
  Agreement license;
  Agreement terms;
  Privacy privacy;
  Document notices;
  friend bool operator==(const Legal&, const Legal&) = default;
};

// The readers. The error says what was wrong for diagnostics; callers only see that the
// value did not read.
template <class T>
using ReadResult = std::expected<T, utils::JsonReadError>;

ReadResult<PackageKind> read_package_kind(nlohmann::json&& value);
ReadResult<Platform> read_platform(nlohmann::json&& value);
ReadResult<Artifact> read_artifact(nlohmann::json&& value);
ReadResult<ReleaseFile> read_release_file(nlohmann::json&& value);
ReadResult<ReleaseManifest> read_release_manifest(nlohmann::json&& value);
ReadResult<Document> read_document(nlohmann::json&& value);
ReadResult<Localized<Document>> read_localized_document(nlohmann::json&& value);
ReadResult<Localized<std::string>> read_localized_text(nlohmann::json&& value);
ReadResult<Agreement> read_agreement(nlohmann::json&& value);
ReadResult<Privacy> read_privacy(nlohmann::json&& value);
ReadResult<Legal> read_legal(nlohmann::json&& value);

}  // namespace release_setup
