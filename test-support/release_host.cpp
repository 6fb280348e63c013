#include "test-support/release_host.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

#include "platform/handle.hpp"
#include "platform/process.hpp"
#include "test-support/files.hpp"
#include "test-support/run_program.hpp"
#include "test-support/setup_child.hpp"
#include "utils/digest.hpp"

namespace test_support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string root_url = "https://" KIV_DOWNLOAD_HOST;
const std::string web_url = "https://" KIV_WEB_HOST;

json document(const std::string& path, const std::string& text) {
  return {{"url", root_url + path}, {"size", text.size()}, {"sha256", utils::sha256_hex(text)}};
}

std::string legal_path(const std::string& revision, const std::string& lang,
                       const std::string& name) {
  return "/legal/" + revision + "/" + lang + "/" + name;
}

}  // namespace

std::string ReleaseHost::package_path() {
  return std::string("/kiv-code/") + version + "/win32-x64/KivCode-Desktop-Setup-" + version +
         ".exe";
}

std::string ReleaseHost::package_url() {
  return root_url + package_path();
}

std::string ReleaseHost::license_revision() {
  return utils::sha256_hex(license_text);
}

std::string ReleaseHost::manifest_path() {
  return "/kiv-code/latest.json";
}

ReleaseHost::ReleaseHost(std::uint64_t padded_size)
    : pki_(directory_.path() / "pki"),
      bundle_(directory_.path() / "trust.pem"),
      origin_(ca_, [this](const OriginRequest& request) { return serve(request); }),
      proxy_(origin_.port()) {
  write_file(bundle_, read_file(pki_.bundle()) + ca_.certificate_pem());

  const std::string notices = "Notices of the components Kiv Code includes.\n";
  const std::string notices_path = "/legal/" + utils::sha256_hex(notices) + "/kiv-code-notices.txt";
  const std::map<std::string, std::string> texts = {
      {legal_path(license_revision(), "ko", "kiv-code-license.txt"), license_text},
      {legal_path(license_revision(), "en", "kiv-code-license.txt"), license_text},
      {legal_path(terms_revision, "ko", "beta-terms.txt"), "베타 이용 약관\n"},
      {legal_path(terms_revision, "en", "beta-terms.txt"), "Beta terms of use\n"},
      {notices_path, notices},
  };
  documents_ = texts;
  const auto text_of = [&](const std::string& revision, const std::string& lang,
                           const std::string& name) {
    const std::string path = legal_path(revision, lang, name);
    return document(path, texts.at(path));
  };
  const json license_ko = text_of(license_revision(), "ko", "kiv-code-license.txt");
  const json license_en = text_of(license_revision(), "en", "kiv-code-license.txt");
  manifest_ = {
      {"schema", 1},
      {"product", "kiv-code"},
      {"version", version},
      {"files",
       {{{"kind", "desktop"},
         {"platform", "win32-x64"},
         {"name", "KivCode-Desktop.zip"},
         {"size", 1000},
         {"sha256", std::string(64, '1')},
         {"sha512", std::string(128, '1')},
         {"url", root_url + "/kiv-code/" + version + "/win32-x64/KivCode-Desktop.zip"},
         {"setup", json::object()}}}},
      {"legal",
       {{"license",
         {{"revision", license_revision()},
          {"text", {{"ko", license_ko}, {"en", license_en}}},
          {"page", {{"ko", license_ko["url"]}, {"en", license_en["url"]}}}}},
        {"terms",
         {{"revision", terms_revision},
          {"text",
           {{"ko", text_of(terms_revision, "ko", "beta-terms.txt")},
            {"en", text_of(terms_revision, "en", "beta-terms.txt")}}},
          {"page", {{"ko", web_url + "/ko/beta-terms"}, {"en", web_url + "/en/beta-terms"}}}}},
        {"privacy", {{"page", {{"ko", web_url + "/ko/privacy"}, {"en", web_url + "/en/privacy"}}}}},
        {"notices", document(notices_path, notices)}}},
  };
  set_package(signed_program({}, padded_size));
  first_manifest_ = manifest_;
  first_package_ = package_;
}

void ReleaseHost::reset() {
  std::lock_guard lock(mutex_);
  manifest_ = first_manifest_;
  package_ = first_package_;
  answers_.clear();
}

std::string ReleaseHost::signed_program(const SignOptions& options,
                                        std::uint64_t padded_size) const {
  auto program = windows_setup_program();
  if (!program) throw std::runtime_error(program.error());
  static int counter = 0;
  const std::string stem = "signed-" + std::to_string(++counter);
  fs::path input = *program;
  if (padded_size > 0) {
    // Data after the image, which the signature covers; room is left for the signature.
    std::string bytes = read_file(*program);
    const std::uint64_t target = padded_size - 64 * 1024;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    bytes.reserve(target);
    while (bytes.size() < target) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      bytes.push_back(static_cast<char>(state));
    }
    input = directory_.path() / (stem + "-unsigned.exe");
    write_file(input, bytes);
  }
  const fs::path output = directory_.path() / (stem + ".exe");
  pki_.sign(input, output, options);
  if (input != *program) fs::remove(input);
  return read_file(output);
}

void ReleaseHost::set_package(std::string bytes) {
  std::lock_guard lock(mutex_);
  package_ = std::move(bytes);
  manifest_["files"][0]["setup"] = {
      {"name", std::string("KivCode-Desktop-Setup-") + version + ".exe"},
      {"url", package_url()},
      {"size", package_.size()},
      {"sha256", utils::sha256_hex(package_)},
      {"sha512", utils::sha512_hex(package_)}};
}

void ReleaseHost::edit_manifest(const std::function<void(json& manifest)>& edit) {
  std::lock_guard lock(mutex_);
  edit(manifest_);
}

void ReleaseHost::answer(const std::string& path,
                         std::function<OriginReply(const OriginRequest&)> reply) {
  std::lock_guard lock(mutex_);
  if (reply) {
    answers_[path] = std::move(reply);
  } else {
    answers_.erase(path);
  }
}

std::vector<OriginRequest> ReleaseHost::requests_for(const std::string& path) const {
  std::vector<OriginRequest> found;
  for (auto& request : origin_.requests()) {
    if (request.target == path) found.push_back(request);
  }
  return found;
}

OriginReply ReleaseHost::serve(const OriginRequest& request) {
  std::function<OriginReply(const OriginRequest&)> special;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = answers_.find(request.target); found != answers_.end()) {
      special = found->second;
    } else if (request.target == manifest_path()) {
      return OriginReply::text(200, manifest_.dump());
    } else if (request.target == package_path()) {
      return OriginReply::file(request, package_);
    } else if (const auto text = documents_.find(request.target); text != documents_.end()) {
      return OriginReply::text(200, text->second);
    }
  }
  if (special) return special(request);
  return OriginReply::text(404, "");
}

SetupMachine::SetupMachine(const ReleaseHost& host)
    : host_(host),
      local_(work_.path() / "local"),
      profile_(work_.path() / "profile"),
      tmp_(work_.path() / "tmp"),
      bin_(work_.path() / "bin") {
  for (const auto& dir : {local_, profile_, tmp_, bin_}) fs::create_directories(dir);
  fs::copy_file(setup_child_program(), bin_ / "wine");
  set_dialog(accepting_dialog);
  set_answer(SetupAnswer{
      .status = 0,
      .output =
          R"({"code":"","exit":0,"receipt":{"AlreadyInstalled":false,"CleanupPending":false}})",
  });
}

void SetupMachine::set_answer(const SetupAnswer& answer) const {
  const fs::path output = bin_ / "answer";
  std::string steps;
  if (answer.stamp) steps += "stamp " + answer.stamp->string() + "\n";
  steps += "record " + loader_record().string() + "\n";
  if (answer.hold_until) steps += "wait " + answer.hold_until->string() + "\n";
  if (answer.through_wine) {
    write_file(output, std::to_string(answer.status) + "\n" + answer.output);
    steps += "exec /usr/lib/wine/wine64 KIV_TEST_SETUP_ANSWER=" + wine_path(output) +
             " KIV_TEST_SETUP_RECORD=" + wine_path(bin_ / "program.record") + "\n";
  } else {
    write_file(output, answer.output);
    steps += "output " + output.string() + "\n";
    steps += answer.signal != 0 ? "signal " + std::to_string(answer.signal) + "\n"
                                : "exit " + std::to_string(answer.status) + "\n";
  }
  write_file(bin_ / "scenario", steps);
  fs::remove(loader_record());
}

void SetupMachine::set_installed_version(const std::string& version) const {
  const fs::path key = profile_ /
                       ".registry/HKEY_CURRENT_USER/Software/Microsoft/Windows/"
                       "CurrentVersion/Uninstall/Varnu.KivCode.Desktop";
  fs::create_directories(key);
  write_file(key / "DisplayVersion", "REG_SZ\n" + version);
}

platform::EnvironmentBlock SetupMachine::environment(
    const platform::EnvironmentBlock& extra) const {
  platform::EnvironmentBlock block = sanitizer_environment();
  const auto home = primed_wine_home();
  block.emplace_back("HOME", home ? home->string() : (work_.path() / "home").string());
  block.emplace_back("PATH", bin_.string() + ":/usr/bin:/bin");
  block.emplace_back("SystemRoot", root_.root().string());
  block.push_back(root_.scenario_entry());
  block.emplace_back("LOCALAPPDATA", local_.string());
  block.emplace_back("USERPROFILE", profile_.string());
  block.emplace_back("TMP", tmp_.string());
  block.emplace_back("SSL_CERT_FILE", host_.trust_bundle().string());
  block.emplace_back("HTTPS_PROXY", host_.proxy().url());
  for (const auto& entry : extra) {
    std::erase_if(block, [&](const auto& e) { return e.first == entry.first; });
    block.push_back(entry);
  }
  return block;
}

SetupMachine::Run SetupMachine::run(const fs::path& program,
                                    const platform::EnvironmentBlock& extra,
                                    const std::vector<std::string>& arguments) const {
  auto started = platform::start_process(platform::ProcessStart{
      .program = program,
      .arguments = arguments,
      .environment = environment(extra),
      .input = platform::Stdio::null,
      .output = platform::Stdio::null,
      .error = platform::Stdio::pipe,
  });
  if (!started) throw std::runtime_error("cannot start " + program.string());
  KillAfter watchdog(static_cast<pid_t>(started->process.id()), std::chrono::seconds(120));
  Run result;
  std::array<std::byte, 4096> buffer{};
  for (;;) {
    auto n = platform::read(started->error, buffer);
    if (!n || *n == 0) break;
    result.standard_error.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  auto code = platform::wait_for_exit(started->process);
  const bool killed = watchdog.stop();
  if (!code) throw std::runtime_error("wait failed");
  result.exit_code = *code;
  result.timed_out = killed;
  return result;
}

SetupMachine::Run SetupMachine::run_measured(const fs::path& program,
                                             const platform::EnvironmentBlock& extra) const {
  const fs::path report = work_.path() / "peak.kib";
  fs::remove(report);
  Run result = run(KIV_TEST_PEAK_LAUNCHER_PROGRAM, extra, {report.string(), program.string()});
  if (fs::exists(report)) {
    std::string text = read_file(report);
    result.peak_includes_children = text.starts_with("tree ");
    if (result.peak_includes_children) text.erase(0, 5);
    result.peak_kib = std::stol(text);
  }
  return result;
}

std::vector<nlohmann::json> SetupMachine::dialog_messages() const {
  std::vector<json> messages;
  if (!root_.dialog_ran()) return messages;
  const auto lines = root_.record().lines;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto text = decode_base64(lines[i]);
    messages.push_back(text ? json::parse(*text, nullptr, false) : json("<not base64>"));
  }
  return messages;
}

std::vector<std::string> SetupMachine::consent_files() const {
  std::vector<std::string> names;
  if (!fs::exists(consent_directory())) return names;
  for (const auto& entry : fs::directory_iterator(consent_directory())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace test_support
