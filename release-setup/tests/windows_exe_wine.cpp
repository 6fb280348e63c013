// Whole runs of the Windows build's kiv-code-setup.exe under Wine, as a user starts it on a
// Windows machine: the scripted test dialog (a Windows program) at the dialog host path of
// the prefix's system directory, the release host and its CONNECT proxy on loopback, the
// proxy given by the user's Internet Settings in the prefix's registry, the test roots in the
// machine's ROOT store, and the prefix's own per-user folders.
//
// Run by scripts/test-windows.sh after the Windows build, with
//   KIV_WINDOWS_SETUP_PROGRAM  the built kiv-code-setup.exe (and beside it the same program
//                              with the OpenSSL signature check, for the runs past the check)
//   KIV_E2E_WINEPREFIX         a primed Wine prefix these runs may change
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test-support/files.hpp"
#include "test-support/kerberos_realm.hpp"
#include "test-support/release_host.hpp"
#include "test-support/run_program.hpp"
#include "test-support/setup_child.hpp"
#include "test-support/squid.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_dialog.hpp"
#include "utils/digest.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::OriginReply;
using test_support::OriginRequest;
using test_support::ReleaseHost;

const char* const wine = "/usr/lib/wine/wine64";
const std::string installed_reply =
    R"({"code":"","exit":0,"receipt":{"AlreadyInstalled":false,"CleanupPending":false}})";
const std::string floor_name = "Varnu.KivCode.Desktop.highest";
const std::string accepting_dialog = "read\nsend 3\nread\nsend 1\nread-all\n";

std::optional<fs::path> variable_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

// The certificates and CRLs of a PEM bundle, each as a DER file in `directory`.
struct DerFiles {
  std::vector<fs::path> certificates;
  std::vector<fs::path> crls;
};

DerFiles split_bundle(const fs::path& bundle, const fs::path& directory) {
  DerFiles files;
  const std::string pem = test_support::read_file(bundle);
  const std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  const std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> items(
      PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr),
      [](STACK_OF(X509_INFO) * s) { sk_X509_INFO_pop_free(s, X509_INFO_free); });
  if (!items) throw std::runtime_error("cannot read " + bundle.string());
  for (int i = 0; i < sk_X509_INFO_num(items.get()); ++i) {
    const X509_INFO* item = sk_X509_INFO_value(items.get(), i);
    unsigned char* der = nullptr;
    int size = 0;
    fs::path file;
    if (item->x509 != nullptr) {
      size = i2d_X509(item->x509, &der);
      file = directory / ("root-" + std::to_string(i) + ".der");
      files.certificates.push_back(file);
    } else if (item->crl != nullptr) {
      size = i2d_X509_CRL(item->crl, &der);
      file = directory / ("crl-" + std::to_string(i) + ".der");
      files.crls.push_back(file);
    } else {
      continue;
    }
    if (size <= 0) throw std::runtime_error("cannot encode an entry of " + bundle.string());
    test_support::write_file(
        file, std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)));
    OPENSSL_free(der);
  }
  return files;
}

// The user's Windows machine: a Wine prefix with its one user.
class WineMachine {
 public:
  WineMachine(fs::path prefix, const ReleaseHost& host) : prefix_(std::move(prefix)) {
    for (const auto& entry : fs::directory_iterator(prefix_ / "drive_c/users")) {
      if (entry.is_directory() && entry.path().filename() != "Public") user_ = entry.path();
    }
    if (user_.empty()) throw std::runtime_error("no user in the prefix " + prefix_.string());

    // The dialog host: whatever stands there is started with the dialog's arguments.
    const fs::path host_program =
        prefix_ / "drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe";
    fs::create_directories(host_program.parent_path());
    fs::remove(host_program);
    fs::copy_file(*test_support::windows_dialog_program(), host_program);

    const DerFiles trust = split_bundle(host.trust_bundle(), work_.path());
    for (const auto& file : trust.certificates) {
      trust_arguments_.insert(trust_arguments_.end(), {"root", test_support::wine_path(file)});
    }
    for (const auto& file : trust.crls) {
      trust_arguments_.insert(trust_arguments_.end(), {"crl", test_support::wine_path(file)});
    }
    set_proxy(host.proxy().port());
  }

  // The proxy of the user's Internet Settings, with the machine's trust (the preparing
  // program replaces the test roots it finds).
  void set_proxy(std::uint16_t port) const {
    std::vector<std::string> arguments = {test_support::windows_machine_program()->string()};
    arguments.insert(arguments.end(), trust_arguments_.begin(), trust_arguments_.end());
    arguments.insert(arguments.end(), {"proxy", "127.0.0.1:" + std::to_string(port)});
    const auto prepared = test_support::run_program(wine, arguments, environment());
    if (prepared.exit_code != 0 || prepared.timed_out) {
      throw std::runtime_error("cannot prepare the prefix " + prefix_.string());
    }
  }

  fs::path local_app_data() const { return user_ / "AppData/Local"; }
  fs::path consent_directory() const { return local_app_data() / "Varnu"; }
  fs::path answer_directory() const { return local_app_data() / "kiv-test-setup"; }
  // The consent directory as the program names it.
  std::string windows_consent_directory() const {
    return "C:\\users\\" + user_.filename().string() + "\\AppData\\Local\\Varnu";
  }

  // A machine as before a first run: no consent files, no answer of the setup program.
  void clear() const {
    fs::remove_all(consent_directory());
    fs::remove_all(answer_directory());
    fs::create_directories(answer_directory());
    set_dialog(accepting_dialog);
  }

  void set_dialog(const std::string& scenario) const {
    test_support::write_file(scenario_path(), scenario);
    fs::remove(scenario_path().string() + ".record");
  }
  // How the Windows test setup program ends: its exit status and standard output.
  void set_answer(std::uint32_t status, const std::string& output) const {
    test_support::write_file(answer_directory() / "answer", std::to_string(status) + "\n" + output);
  }

  // `extra` adds variables or replaces those of the same name.
  test_support::ProgramRun run(const fs::path& program,
                               const platform::EnvironmentBlock& extra = {},
                               const std::vector<std::string>& arguments = {}) const {
    platform::EnvironmentBlock block = environment();
    for (const auto& [name, value] : extra) {
      std::erase_if(block, [&name](const auto& entry) { return entry.first == name; });
      block.emplace_back(name, value);
    }
    std::vector<std::string> command = {program.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return test_support::run_program(wine, command, block, std::chrono::seconds(40));
  }

  // A folder of the user's own, as the one a browser downloads into.
  fs::path downloads() const { return user_ / "Downloads"; }

  std::optional<test_support::DialogRecord> dialog_record() const {
    const fs::path record = scenario_path().string() + ".record";
    if (!fs::exists(record)) return std::nullopt;
    return test_support::read_dialog_record(record);
  }

  // What the dialog received after the script line, decoded; the offer first.
  std::vector<json> dialog_messages() const {
    std::vector<json> messages;
    const fs::path record = scenario_path().string() + ".record";
    if (!fs::exists(record)) return messages;
    const auto lines = test_support::read_dialog_record(record).lines;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto text = test_support::decode_base64(lines[i]);
      messages.push_back(text ? json::parse(*text, nullptr, false) : json("<not base64>"));
    }
    return messages;
  }

  // The arguments the setup program was started with; nothing when it never ran.
  std::optional<std::vector<std::string>> setup_arguments() const {
    return entries(answer_directory() / "record");
  }

  std::vector<std::string> consent_files() const {
    std::vector<std::string> names;
    if (!fs::exists(consent_directory())) return names;
    for (const auto& entry : fs::directory_iterator(consent_directory())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path scenario_path() const { return work_.path() / "scenario"; }

  static std::optional<std::vector<std::string>> entries(const fs::path& file) {
    if (!fs::exists(file)) return std::nullopt;
    const std::string text = test_support::read_file(file);
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\0', start);
      if (end == std::string::npos) break;
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  platform::EnvironmentBlock environment() const {
    const char* home = std::getenv("HOME");
    return {
        {"HOME", home != nullptr ? home : "/root"},
        {"PATH", "/usr/bin:/bin"},
        {"WINEPREFIX", prefix_.string()},
        {"WINEDEBUG", "-all"},
        {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
        {"KIV_TEST_DIALOG_SCENARIO", test_support::wine_path(scenario_path())},
    };
  }

  fs::path prefix_;
  fs::path user_;
  test_support::TempDir work_;
  std::vector<std::string> trust_arguments_;
};

// What a run left for the user to see.
struct Seen {
  test_support::ProgramRun run;
  std::optional<json> offer;
  std::optional<json> reply;
  std::vector<std::string> files;
};

class WindowsSetupUnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    program_ = variable_path("KIV_WINDOWS_SETUP_PROGRAM");
    const auto prefix = variable_path("KIV_E2E_WINEPREFIX");
    if (!program_ || !prefix || !fs::exists(wine) || !test_support::windows_dialog_program()) {
      return;
    }
    host_ = new ReleaseHost();
    machine_ = new WineMachine(*prefix, *host_);
  }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
    delete host_;
    host_ = nullptr;
  }

  void SetUp() override {
    if (!program_) GTEST_SKIP() << "KIV_WINDOWS_SETUP_PROGRAM names no Windows build";
    if (!variable_path("KIV_E2E_WINEPREFIX")) GTEST_SKIP() << "KIV_E2E_WINEPREFIX is not set";
    if (!fs::exists(wine)) GTEST_SKIP() << "Wine is not installed (" << wine << ")";
    if (auto dialog = test_support::windows_dialog_program(); !dialog) {
      GTEST_SKIP() << dialog.error();
    }
    host_->reset();
    machine_->clear();
    machine_->set_answer(0, installed_reply);
  }

  static fs::path openssl_trust_program() {
    return program_->parent_path() / "kiv-code-setup-openssl-trust.exe";
  }
  static ReleaseHost& host() { return *host_; }
  static const WineMachine& machine() { return *machine_; }

  // The shipped program, or the one whose signature check is OpenSSL's against the test
  // bundle (SSL_CERT_FILE), which gets past the check under Wine.
  static Seen run(bool openssl_trust = false, platform::EnvironmentBlock extra = {}) {
    Seen seen;
    if (openssl_trust) {
      extra.emplace_back("SSL_CERT_FILE", test_support::wine_path(host_->trust_bundle()));
    }
    seen.run = machine_->run(openssl_trust ? openssl_trust_program() : *program_, extra);
    EXPECT_FALSE(seen.run.timed_out) << "the program hung";
    for (const auto& message : machine_->dialog_messages()) {
      if (message.contains("version")) {
        seen.offer = message;
      } else {
        seen.reply = message;
      }
    }
    seen.files = machine_->consent_files();
    return seen;
  }

  static std::optional<fs::path> program_;
  static ReleaseHost* host_;
  static WineMachine* machine_;
};

std::optional<fs::path> WindowsSetupUnderWine::program_;
ReleaseHost* WindowsSetupUnderWine::host_ = nullptr;
WineMachine* WindowsSetupUnderWine::machine_ = nullptr;

// Wine's WinVerifyTrust reports no countersigner for either kind of timestamp, so a package
// that Windows accepts ends in the signature check here: everything before it is the real
// path of a first run, and the setup program is not started.
TEST_F(WindowsSetupUnderWine, AFirstRunOffersDownloadsAndStopsAtTheTimestampWineDoesNotReport) {
  const Seen seen = run();
  EXPECT_EQ(seen.run.exit_code, 12u);
  // The dialog host of the system directory, started with the dialog's arguments.
  const auto dialog = machine().dialog_record();
  ASSERT_TRUE(dialog.has_value());
  ASSERT_GE(dialog->arguments.size(), 3u);
  // (Windows takes either separator in a program's path.)
  std::string host_program = dialog->arguments[0];
  std::replace(host_program.begin(), host_program.end(), '/', '\\');
  EXPECT_EQ(host_program, "C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(dialog->arguments[1], "-NoLogo");
  // The offer holds what came from the release host, through the proxy of the user's
  // Internet Settings and TLS verified against the machine's ROOT store.
  ASSERT_TRUE(seen.offer.has_value());
  EXPECT_EQ((*seen.offer)["version"], "1.2.3");
  EXPECT_EQ((*seen.offer)["required"], "both");
  EXPECT_EQ((*seen.offer)["documents"]["license"], "Kiv Code license\n");
  EXPECT_EQ((*seen.offer)["documents"]["terms"], "Beta terms of use\n");
  EXPECT_EQ((*seen.offer)["documents"]["notices"],
            "Notices of the components Kiv Code includes.\n");
  EXPECT_GE(host().proxy().connects(), 1u);
  for (const auto& target : host().proxy().connect_targets()) {
    EXPECT_EQ(target, KIV_DOWNLOAD_HOST ":443");
  }
  ASSERT_TRUE(seen.reply.has_value());
  EXPECT_EQ(seen.reply->dump(), R"({"exit":12,"receipt":null})");

  // The go raised the floor; the whole package arrived and was judged, and nothing of it is
  // left; no receipt without an installation.
  EXPECT_EQ(test_support::read_file(machine().consent_directory() / floor_name), "1.2.3");
  EXPECT_FALSE(fs::exists(machine().consent_directory() / "install-consent"));
  EXPECT_EQ(host().requests_for(ReleaseHost::package_path()).size(), 1u);
  const std::string size = std::to_string(host().package().size());
  ASSERT_TRUE(seen.offer->contains("log"));
  const std::string log = (*seen.offer)["log"];
  const std::size_t separator = log.rfind('\\');
  ASSERT_NE(separator, std::string::npos) << log;
  EXPECT_EQ(log.substr(0, separator), machine().windows_consent_directory());
  const std::string log_name = log.substr(separator + 1);
  EXPECT_TRUE(std::count(seen.files.begin(), seen.files.end(), log_name)) << log;
  const std::string lines = test_support::read_file(machine().consent_directory() / log_name);
  EXPECT_NE(lines.find("{\"bytes\":" + size +
                       ",\"code\":\"payload_progress\",\"event\":\"install.package\","
                       "\"stage\":\"download\",\"total\":" +
                       size + "}\n"),
            std::string::npos)
      << lines;
  for (const auto& name : seen.files) {
    EXPECT_FALSE(name.ends_with(".partial") || name.starts_with(".tmp")) << name;
  }
  EXPECT_FALSE(machine().setup_arguments().has_value()) << "the setup program was started";
}

// A user starts the program from the folder it was downloaded into, where a DLL of a system
// name may have been left before: the program takes none of them, even where Wine is told to
// prefer a native DLL to its own. The first run goes on as without them, through WinHTTP's
// proxy settings, the machine's root store and WinVerifyTrust.
TEST_F(WindowsSetupUnderWine, NoDllIsTakenFromTheFolderTheProgramStartsIn) {
  const std::vector<std::string> planted = {"bcrypt",  "crypt32", "iphlpapi", "mswsock",
                                            "secur32", "userenv", "winhttp",  "wintrust"};
  const auto standin = test_support::windows_standin_dll();
  if (!standin) GTEST_SKIP() << standin.error();
  std::string overrides = "mscoree,mshtml=;winemenubuilder.exe=d;";
  for (std::size_t i = 0; i < planted.size(); ++i) overrides += (i ? "," : "") + planted[i];
  overrides += "=n,b";

  const fs::path folder = machine().downloads() / "planted";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path program = folder / "kiv-code-setup.exe";
  fs::copy_file(*program_, program);
  for (const auto& name : planted) fs::copy_file(*standin, folder / (name + ".dll"));
  // (Wine names a loaded DLL's file in the case of its import, which may not be the file's.)
  auto announced = [](const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".loaded")) names.push_back(name.substr(0, name.size() - 7));
    }
    std::sort(names.begin(), names.end());
    return names;
  };

  // The stand-in does announce itself to a program that loads it.
  const fs::path probe = folder / "probe";
  fs::create_directories(probe);
  fs::copy_file(*standin, probe / "winhttp.dll");
  machine().run("regsvr32.exe", {{"WINEDLLOVERRIDES", overrides}},
                {"/s", test_support::wine_path(probe / "winhttp.dll")});
  ASSERT_EQ(announced(probe).size(), 1u) << "the stand-in DLL announces nothing";

  Seen seen;
  seen.run = machine().run(program, {{"WINEDLLOVERRIDES", overrides}});
  for (const auto& message : machine().dialog_messages()) {
    (message.contains("version") ? seen.offer : seen.reply) = message;
  }
  EXPECT_EQ(announced(folder), std::vector<std::string>{})
      << "DLLs loaded from the program's folder";
  EXPECT_EQ(seen.run.exit_code, 12u);
  ASSERT_TRUE(seen.offer.has_value()) << "no offer: the system's WinHTTP or roots were not used";
  EXPECT_EQ((*seen.offer)["version"], "1.2.3");
  ASSERT_TRUE(seen.reply.has_value());
  EXPECT_EQ(seen.reply->dump(), R"({"exit":12,"receipt":null})");
  fs::remove_all(folder);
}

// The TLS library reads no configuration file, where one could name an engine DLL to load:
// its default location lies under the build machine's prefix, which on Windows is a folder of
// the current drive that any user may create. Shown here with the file the variable names.
TEST_F(WindowsSetupUnderWine, NoTlsLibraryConfigurationIsRead) {
  const auto standin = test_support::windows_standin_dll();
  if (!standin) GTEST_SKIP() << standin.error();
  const fs::path folder = machine().downloads() / "configured";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path engine = folder / "engine.dll";
  fs::copy_file(*standin, engine);
  std::string engine_path = test_support::wine_path(engine);
  for (std::size_t at = 0; (at = engine_path.find('\\', at)) != std::string::npos; at += 2) {
    engine_path.insert(at, "\\");
  }
  test_support::write_file(folder / "openssl.cnf",
                           "openssl_conf = init\n[init]\nengines = engines\n[engines]\n"
                           "planted = planted\n[planted]\ndynamic_path = " +
                               engine_path + "\ninit = 1\n");

  const auto run =
      machine().run(*program_, {{"OPENSSL_CONF", test_support::wine_path(folder / "openssl.cnf")}});
  bool loaded = false;
  for (const auto& entry : fs::directory_iterator(folder)) {
    loaded = loaded || entry.path().filename().string().ends_with(".loaded");
  }
  EXPECT_FALSE(loaded) << "the engine DLL of the configuration was loaded";
  EXPECT_EQ(run.exit_code, 12u);
  const auto messages = machine().dialog_messages();
  EXPECT_EQ(messages.size(), 2u) << "an offer and the final reply";
  fs::remove_all(folder);
}

TEST_F(WindowsSetupUnderWine, EachStageEndsWithItsCode) {
  const std::string package = host().package();
  struct Case {
    const char* what;
    std::function<void(ReleaseHost&)> serve;
    std::uint32_t exit_code;
    bool offered;
    std::optional<std::size_t> partial_left;  // the partial file's length afterwards
  };
  const std::vector<Case> cases = {
      {"manifest: 404",
       [](ReleaseHost& h) {
         h.answer(ReleaseHost::manifest_path(),
                  [](const OriginRequest&) { return OriginReply::text(404, ""); });
       },
       25, false, std::nullopt},
      {"download: connection cut mid-body",
       [&](ReleaseHost& h) {
         h.answer(ReleaseHost::package_path(), [&](const OriginRequest&) {
           OriginReply reply = OriginReply::text(200, package);
           reply.close_after = 10000;
           return reply;
         });
       },
       23, true, 10000},
      {"verification: a digest that differs",
       [](ReleaseHost& h) {
         h.edit_manifest([](json& m) { m["files"][0]["setup"]["sha512"] = std::string(128, 'e'); });
       },
       24, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host().reset();
    machine().clear();
    c.serve(host());
    const Seen seen = run();
    EXPECT_EQ(seen.run.exit_code, c.exit_code);
    EXPECT_EQ(seen.offer.has_value(), c.offered);
    ASSERT_TRUE(seen.reply.has_value());
    EXPECT_EQ((*seen.reply)["exit"], c.exit_code);
    EXPECT_FALSE(fs::exists(machine().consent_directory() / "install-consent"));
    EXPECT_FALSE(machine().setup_arguments().has_value()) << "the setup program was started";
    const fs::path partial =
        machine().consent_directory() / ("setup-" + utils::sha256_hex(package) + ".partial");
    if (c.partial_left) {
      ASSERT_TRUE(fs::exists(partial));
      EXPECT_EQ(fs::file_size(partial), *c.partial_left) << "what arrived is kept";
    } else {
      EXPECT_FALSE(fs::exists(partial));
    }
  }
}

// The user's proxy demands Negotiate: squid with the tests' Kerberos realm, sending every
// tunnel on to the release host's proxy. The user holds a ticket in the credential cache
// that the realm's environment names; the first CONNECT is refused, and each tunnel of the
// retry is authenticated with the user's ticket by the system's Negotiate. The run then goes
// as far as through a plain proxy: to the timestamp Wine does not report for the shipped
// program, to the setup program's answer with the OpenSSL signature check.
TEST_F(WindowsSetupUnderWine, ThroughAProxyThatDemandsNegotiateWithTheUsersTicket) {
  auto realm = test_support::KerberosRealm::start();
  if (!realm) GTEST_SKIP() << "no Kerberos realm here: " << realm.error();
  test_support::Squid::Options options;
  options.auth = {test_support::Squid::Auth::Negotiate};
  options.keytab = (*realm)->keytab();
  options.environment = (*realm)->environment();
  options.parent_port = host().proxy().port();
  auto squid = test_support::Squid::start(options);
  if (!squid) GTEST_SKIP() << "squid cannot run here: " << squid.error();
  machine().set_proxy((*squid)->port());
  struct Restore {
    std::uint16_t port;
    ~Restore() { machine().set_proxy(port); }
  } restore{host().proxy().port()};
  platform::EnvironmentBlock kerberos;
  for (const auto& [name, value] : (*realm)->environment()) kerberos.emplace_back(name, value);

  struct Row {
    const char* name;
    bool openssl_trust;
    std::uint32_t exit_code;
  };
  const Row rows[] = {
      {"the shipped program", false, 12},
      {"the program with the OpenSSL signature check", true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.openssl_trust && !fs::exists(openssl_trust_program())) {
      ADD_FAILURE() << openssl_trust_program() << " was not built";
      continue;
    }
    host().reset();
    machine().clear();
    machine().set_answer(0, installed_reply);
    const std::size_t packages_before = host().requests_for(ReleaseHost::package_path()).size();
    const std::size_t manifests_before = host().requests_for(ReleaseHost::manifest_path()).size();
    const std::size_t tunnels_before = host().proxy().connects();
    const Seen seen = run(row.openssl_trust, kerberos);

    EXPECT_EQ(seen.run.exit_code, row.exit_code) << (*squid)->log_tail();
    ASSERT_TRUE(seen.offer.has_value()) << "the manifest and legal texts did not come through";
    EXPECT_EQ((*seen.offer)["documents"]["license"], "Kiv Code license\n");
    // Every request reached the origin, each through a tunnel squid let through.
    EXPECT_EQ(host().requests_for(ReleaseHost::manifest_path()).size(), manifests_before + 1);
    EXPECT_EQ(host().requests_for(ReleaseHost::package_path()).size(), packages_before + 1);
    EXPECT_GT(host().proxy().connects(), tunnels_before);
  }
  // squid's log names the user of every tunnel it let through: the ticket's principal.
  const auto users = (*squid)->users();
  EXPECT_FALSE(users.empty());
  for (const auto& user : users) {
    if (user != "-") {
      EXPECT_EQ(user, "tester@KIV.TEST");
    }
  }
  EXPECT_NE(std::find(users.begin(), users.end(), "tester@KIV.TEST"), users.end());
}

// With the OpenSSL signature check the run goes on to the setup program: started from the
// launch directory with the profile's arguments, its answer is the final reply, and the
// receipt is written.
class WindowsSetupPastTheCheck : public WindowsSetupUnderWine {
 protected:
  void SetUp() override {
    WindowsSetupUnderWine::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(openssl_trust_program())) {
      GTEST_SKIP() << openssl_trust_program() << " was not built";
    }
  }
};

TEST_F(WindowsSetupPastTheCheck, AWholeSetupEndsWithTheSetupProgramsAnswer) {
  const Seen seen = run(true);
  EXPECT_EQ(seen.run.exit_code, 0u);
  ASSERT_TRUE(seen.offer.has_value());
  EXPECT_EQ((*seen.offer)["required"], "both");
  ASSERT_TRUE(seen.reply.has_value());
  EXPECT_EQ(seen.reply->dump(), installed_reply) << "the final reply is the setup program's";

  const auto arguments = machine().setup_arguments();
  ASSERT_TRUE(arguments.has_value()) << "the setup program was not started";
  ASSERT_EQ(arguments->size(), 4u) << testing::PrintToString(*arguments);
  const std::string& program = (*arguments)[0];
  const std::string launch_prefix = machine().windows_consent_directory() + "\\.tmp";
  EXPECT_TRUE(program.starts_with(launch_prefix)) << program;
  EXPECT_TRUE(program.ends_with("\\KivCode-Desktop-Setup-1.2.3.exe")) << program;
  EXPECT_EQ(std::vector<std::string>(arguments->begin() + 1, arguments->end()),
            (std::vector<std::string>{"--quiet", "--accept-install-terms", "--online"}));

  // Receipt, floor, lock and log; nothing of the download or the launch.
  EXPECT_EQ(seen.files.size(), 4u) << testing::PrintToString(seen.files);
  const std::string receipt =
      test_support::read_file(machine().consent_directory() / "install-consent");
  EXPECT_TRUE(receipt.starts_with(ReleaseHost::license_revision() + "\nterms-9\n")) << receipt;
  EXPECT_EQ(test_support::read_file(machine().consent_directory() / floor_name), "1.2.3");
}

TEST_F(WindowsSetupPastTheCheck, TheSignerAndTheSetupProgramsAnswerAreJudged) {
  struct Case {
    const char* what;
    std::function<void(ReleaseHost&)> serve;
    std::uint32_t status;  // how the setup program ends
    std::string output;
    std::uint32_t exit_code;
    std::string reply;
    bool started;
  };
  const std::vector<Case> cases = {
      {"verification: a wrong signer",
       [](ReleaseHost& h) {
         h.set_package(h.signed_program({.signer = test_support::TestSigner::varnu_lowercase}));
       },
       0, installed_reply, 12, R"({"exit":12,"receipt":null})", false},
      {"answer: a reply whose exit differs", nullptr, 14, R"({"code":"older_release","exit":13})",
       1, R"({"exit":1,"receipt":null})", true},
      {"answer: a code of its own", nullptr, 15, R"({"code":"app_running","exit":15})", 15,
       R"({"code":"app_running","exit":15,"receipt":null})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host().reset();
    machine().clear();
    if (c.serve) c.serve(host());
    machine().set_answer(c.status, c.output);
    const Seen seen = run(true);
    EXPECT_EQ(seen.run.exit_code, c.exit_code);
    ASSERT_TRUE(seen.reply.has_value());
    EXPECT_EQ(seen.reply->dump(), c.reply);
    EXPECT_EQ(machine().setup_arguments().has_value(), c.started);
    EXPECT_FALSE(fs::exists(machine().consent_directory() / "install-consent"))
        << "only an installation writes the receipt";
    for (const auto& name : seen.files) {
      EXPECT_FALSE(name.ends_with(".partial") || name.starts_with(".tmp")) << name;
    }
  }
}

}  // namespace
