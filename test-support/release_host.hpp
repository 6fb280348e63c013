#pragma once
// A local release host for whole runs of the setup program: the HTTPS origin behind the
// CONNECT proxy (which maps the download host to it) serving a release manifest, the legal
// texts and a signed setup program; and a user's machine to run the program on: a temporary
// system root with the scripted test dialog, LOCALAPPDATA, USERPROFILE (the registry), TMP,
// and the recording `wine` loader first on PATH.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/environment.hpp"
#include "test-support/code_signing.hpp"
#include "test-support/connect_proxy.hpp"
#include "test-support/https_origin.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_dialog.hpp"
#include "test-support/test_pki.hpp"

namespace test_support {

class ReleaseHost {
 public:
  static constexpr const char* version = "1.2.3";
  // The license text, the same in both languages; its SHA-256 is its revision.
  static constexpr const char* license_text = "Kiv Code license\n";
  static std::string license_revision();
  static constexpr const char* terms_revision = "terms-9";

  // Makes the code-signing PKI and the TLS CA, and serves the release with the Windows test
  // setup program signed by "Varnu Inc." as its package; with `padded_size`, the program
  // carries data after its image up to about that many bytes.
  explicit ReleaseHost(std::uint64_t padded_size = 0);

  // The path of the package on the download host, and its URL.
  static std::string package_path();
  static std::string package_url();
  static std::string manifest_path();

  // Replaces the package (the manifest follows its size and digests).
  void set_package(std::string bytes);
  const std::string& package() const { return package_; }
  // The test setup program signed as `options` say.
  std::string signed_program(const SignOptions& options = {}, std::uint64_t padded_size = 0) const;

  // Edits the manifest as served; `package_entry` is its one file entry.
  void edit_manifest(const std::function<void(nlohmann::json& manifest)>& edit);
  // Back to the release as first served: its manifest and package, no special answers.
  void reset();
  // Answers this path with `reply` in place of what the release holds; nothing restores it.
  void answer(const std::string& path, std::function<OriginReply(const OriginRequest&)> reply);

  // The roots of both PKIs and the code-signing CRLs: SSL_CERT_FILE for the program.
  const std::filesystem::path& trust_bundle() const { return bundle_; }
  const CodeSigningPki& pki() const { return pki_; }
  HttpsOrigin& origin() { return origin_; }
  ConnectProxy& proxy() { return proxy_; }
  const ConnectProxy& proxy() const { return proxy_; }
  // The legal texts served, by path: both languages' license and terms, and the notices.
  const std::map<std::string, std::string>& documents() const { return documents_; }
  // Requests for `path` the origin has seen.
  std::vector<OriginRequest> requests_for(const std::string& path) const;

 private:
  OriginReply serve(const OriginRequest& request);

  TempDir directory_;
  CodeSigningPki pki_;
  TestCa ca_;
  std::filesystem::path bundle_;
  mutable std::mutex mutex_;
  nlohmann::json manifest_;
  std::string package_;
  nlohmann::json first_manifest_;
  std::string first_package_;
  std::map<std::string, std::string> documents_;
  std::map<std::string, std::function<OriginReply(const OriginRequest&)>> answers_;
  HttpsOrigin origin_;
  ConnectProxy proxy_;
};

// How the recording loader in front of Wine ends the setup program's start.
struct SetupAnswer {
  std::uint32_t status = 0;
  std::string output;
  // Run the Windows program under the real Wine (which then answers with `status` and
  // `output`); otherwise the loader answers by itself. A negative signal ends the loader by
  // that signal instead.
  bool through_wine = false;
  int signal = 0;
  // Where the loader notes when it started and the program's peak memory by then.
  std::optional<std::filesystem::path> stamp = std::nullopt;
  // When set, the loader waits until this file exists (two minutes at most) before it
  // answers: the program stays in its launch wait until the test lets it go.
  std::optional<std::filesystem::path> hold_until = std::nullopt;
};

// One user's machine.
class SetupMachine {
 public:
  explicit SetupMachine(const ReleaseHost& host);

  const std::filesystem::path& local_app_data() const { return local_; }
  std::filesystem::path consent_directory() const { return local_ / "Varnu"; }
  const std::filesystem::path& profile() const { return profile_; }
  const TestSystemRoot& system_root() const { return root_; }

  // The dialog's scenario; the default accepts: window shown in English, then the go.
  void set_dialog(std::string scenario) const { root_.set_scenario(scenario); }
  static constexpr const char* accepting_dialog = "read\nsend 3\nread\nsend 1\nread-all\n";

  void set_answer(const SetupAnswer& answer) const;
  // The installed release in the registry stand-in.
  void set_installed_version(const std::string& version) const;

  // The program's environment; `extra` entries are added (or replace one of the same name).
  platform::EnvironmentBlock environment(const platform::EnvironmentBlock& extra = {}) const;

  struct Run {
    std::uint32_t exit_code = 0;
    bool timed_out = false;
    std::string standard_error;
    // The program's peak resident set in KiB, when the run measured it; with its children's
    // (the dialog's) where the launcher could not stop the program at its exit to read it.
    std::optional<long> peak_kib;
    bool peak_includes_children = false;
  };
  // `arguments` are for a program that starts the setup program (it takes none itself).
  Run run(const std::filesystem::path& program, const platform::EnvironmentBlock& extra = {},
          const std::vector<std::string>& arguments = {}) const;
  // The same run of `program` without arguments, started through a small launcher that
  // measures the program's peak memory apart from this process's own.
  Run run_measured(const std::filesystem::path& program,
                   const platform::EnvironmentBlock& extra = {}) const;

  // What the dialog received after the script line, decoded; the offer first.
  std::vector<nlohmann::json> dialog_messages() const;
  // The loader's record of the last start of the setup program, if it was started.
  std::filesystem::path loader_record() const { return bin_ / "loader.record"; }
  // Files in the consent directory, by name.
  std::vector<std::string> consent_files() const;

 private:
  const ReleaseHost& host_;
  TempDir work_;
  TestSystemRoot root_;
  std::filesystem::path local_;
  std::filesystem::path profile_;
  std::filesystem::path tmp_;
  std::filesystem::path bin_;
};

}  // namespace test_support
