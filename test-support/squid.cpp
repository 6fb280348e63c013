#include "test-support/squid.hpp"

#include "test-support/loopback_ports.hpp"
#include "test-support/server_program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace test_support {

namespace {

const char* const squid_program = "/usr/sbin/squid";

}  // namespace

std::expected<std::unique_ptr<Squid>, std::string> Squid::start(const Options& options) {
  if (::access(squid_program, X_OK) != 0) return std::unexpected("squid is not installed");
  std::unique_ptr<Squid> squid(new Squid());
  const std::filesystem::path dir = squid->dir_.path();
  // Squid and its helpers run as nobody when started by root: they must reach the files.
  ::chmod(dir.c_str(), 0755);
  const bool root = ::geteuid() == 0;
  std::string auth_config;
  for (const Auth auth : options.auth) {
    std::string helper;
    if (auth == Auth::Ntlm) {
      helper = (dir / "ntlm_helper").string();
      std::filesystem::copy_file(KIV_TEST_NTLM_HELPER_PROGRAM, helper);
      ::chmod(helper.c_str(), 0755);
    } else {
      const std::filesystem::path keytab = dir / "proxy.keytab";
      std::filesystem::copy_file(options.keytab, keytab);
      if (root) ::chown(keytab.c_str(), 65534, 65534);
      helper = "/usr/lib/squid/negotiate_kerberos_auth -k " + keytab.string() + " -s GSS_C_NO_NAME";
      if (::access("/usr/lib/squid/negotiate_kerberos_auth", X_OK) != 0) {
        return std::unexpected("squid's Kerberos helper is not installed");
      }
    }
    // Squid offers the schemes in the order of their parameters.
    const std::string scheme = auth == Auth::Ntlm ? "ntlm" : "negotiate";
    auth_config += "auth_param " + scheme + " program " + helper + "\n" + "auth_param " + scheme +
                   " children 2 startup=1\n";
  }
  squid->port_ = free_loopback_port();
  std::ofstream config(dir / "squid.conf");
  config << "http_port 127.0.0.1:" << squid->port_ << "\n"
         << "pid_filename " << (dir / "squid.pid").string() << "\n"
         << "cache_log " << (dir / "cache.log").string() << "\n"
         << "logformat users %un\n"
         << "access_log stdio:" << (dir / "access.log").string() << " users\n"
         << "cache deny all\n"
         << "cache_mem 8 MB\n"
         << "pinger_enable off\n"
         << "coredump_dir " << dir.string() << "\n"
         << "shutdown_lifetime 0 seconds\n"
         << "dns_nameservers 127.0.0.1\n";
  if (root) config << "cache_effective_user nobody\ncache_effective_group nogroup\n";
  if (options.parent_port) {
    config << "cache_peer 127.0.0.1 parent " << *options.parent_port
           << " 0 no-query no-digest default\n"
           << "never_direct allow all\n";
  }
  config << auth_config << "acl authenticated proxy_auth REQUIRED\n"
         << "http_access allow authenticated\n"
         << "http_access deny all\n";
  config.close();
  if (root) ::chown(dir.c_str(), 65534, 65534);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string config_path = (dir / "squid.conf").string();
  const std::string output = (dir / "squid.out").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Squid goes with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execle(squid_program, squid_program, "-N", "-f", config_path.c_str(), nullptr, envp.data());
    ::_exit(127);
  }
  if (pid < 0) return std::unexpected("fork failed");
  squid->pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!loopback_port_accepts(squid->port_)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      squid->pid_ = -1;
      std::ifstream out(output);
      std::stringstream text;
      text << out.rdbuf();
      return std::unexpected("squid exited at start: " + text.str() + squid->log_tail());
    }
    if (std::chrono::steady_clock::now() > until) {
      return std::unexpected("squid did not listen within 15 s: " + squid->log_tail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return squid;
}

Squid::~Squid() {
  if (pid_ > 0) stop_child(pid_);
}

std::string Squid::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> Squid::users() const {
  std::ifstream log(dir_.path() / "access.log");
  std::vector<std::string> users;
  std::string line;
  while (std::getline(log, line)) users.push_back(line);
  return users;
}

std::string Squid::log_tail() const {
  std::ifstream log(dir_.path() / "cache.log");
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(log, line)) lines.push_back(line);
  std::string tail;
  for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i) {
    tail += lines[i] + "\n";
  }
  return tail;
}

}  // namespace test_support
