/*
 * Builds a Kerberos realm in one directory and runs its KDC on a loopback port. start() writes the
 * configuration, creates the database, principals and keytab, forks the KDC, waits for its port
 * and gets a ticket for the user; the first step that fails ends it with an error text. The order
 * matters: the tools need the files, the KDC needs the database, and kinit needs the KDC. The
 * child programs find it all through the variables from environment().
 */
#include "test-support/kerberos_realm.hpp"

#include "test-support/loopback_ports.hpp"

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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace test_support {

namespace {

const char* const realm = "KIV.TEST";

// Runs a program with the realm's environment and `input` on its standard input; its exit
// status, or -1 when it could not run. Its output goes to `log`.
int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& input, const std::string& log) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    // Appending keeps the output of every step in one log, which the error texts quote.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  // The input is written before the wait, so it must fit the pipe's buffer; one line does. Closing
  // the pipe afterwards gives the program its end of input.
  if (!input.empty()) {
    [[maybe_unused]] const auto written = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // A program that execvp cannot start comes back as 127 and one killed by a signal as -1, so
  // callers test for 0 alone.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::expected<std::unique_ptr<KerberosRealm>, std::string> KerberosRealm::start() {
  for (const char* program :
       {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local", "/usr/bin/kinit"}) {
    if (::access(program, X_OK) != 0) return std::unexpected(std::string(program) + " is missing");
  }
  // From here on an early return destroys this object, whose destructor stops the KDC if one was
  // started.
  std::unique_ptr<KerberosRealm> kerberos(new KerberosRealm());
  const std::filesystem::path dir = kerberos->dir_.path();
  // The proxy's helper runs as nobody and reads the configuration.
  ::chmod(dir.c_str(), 0755);
  const std::uint16_t port = free_loopback_port();
  std::ofstream(dir / "krb5.conf")
      << "[libdefaults]\n"
      << "  default_realm = " << realm << "\n"
      << "  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
      << "  rdns = false\n  dns_canonicalize_hostname = false\n"
      << "  udp_preference_limit = 1\n"
      << "[realms]\n  " << realm << " = {\n    kdc = 127.0.0.1:" << port << "\n  }\n"
      << "[domain_realm]\n  localhost = " << realm << "\n  127.0.0.1 = " << realm << "\n";
  std::ofstream(dir / "kdc.conf") << "[kdcdefaults]\n  kdc_ports = " << port
                                  << "\n  kdc_tcp_ports = " << port << "\n"
                                  << "[realms]\n  " << realm << " = {\n"
                                  << "    database_name = " << (dir / "principal").string() << "\n"
                                  << "    key_stash_file = " << (dir / "stash").string() << "\n"
                                  << "    acl_file = " << (dir / "kadm5.acl").string() << "\n  }\n"
                                  << "[logging]\n  kdc = FILE:" << (dir / "kdc.log").string()
                                  << "\n";
  const auto env = kerberos->environment();
  const std::string log = (dir / "setup.log").string();
  const std::string keytab = kerberos->keytab();
  // The -s option stashes the master key, so the KDC can start without asking for it. The
  // principals must exist before ktadd can write their keys to the keytab.
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/sbin/kdb5_util", "create", "-s", "-r", realm, "-P", "kiv-test-master"},
      {"/usr/sbin/kadmin.local", "-q", "addprinc -randkey HTTP/localhost"},
      {"/usr/sbin/kadmin.local", "-q", "addprinc -randkey HTTP/127.0.0.1"},
      {"/usr/sbin/kadmin.local", "-q", "ktadd -k " + keytab + " HTTP/localhost HTTP/127.0.0.1"},
      {"/usr/sbin/kadmin.local", "-q", "addprinc -pw kiv-test-user tester"},
  };
  for (const auto& step : steps) {
    if (run(step, env, "", log) != 0) {
      std::ifstream in(log);
      return std::unexpected("realm setup failed at " + step[0] + " " + step[1] + ": " +
                             std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  // The -n option keeps the KDC in the foreground, so this pid is the KDC itself. PR_SET_PDEATHSIG
  // kills it when the thread that forked it ends, so the thread calling start() must outlive the
  // realm.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    const int out = ::open((dir / "kdc.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl("/usr/sbin/krb5kdc", "krb5kdc", "-n", nullptr);
    ::_exit(127);
  }
  if (pid < 0) return std::unexpected("fork failed");
  // Stored before the wait, so the returns below leave the KDC to the destructor.
  kerberos->kdc_ = pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!loopback_port_accepts(port)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has reaped the process, and its pid may be used again, so the destructor must not
      // signal it.
      kerberos->kdc_ = -1;
      return std::unexpected("the KDC exited at start");
    }
    if (std::chrono::steady_clock::now() > until) return std::unexpected("the KDC did not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A real ticket request shows that the configuration, database and KDC work together, and it
  // leaves the ticket in the cache that KRB5CCNAME names.
  if (run({"/usr/bin/kinit", "tester"}, env, "kiv-test-user\n", log) != 0) {
    std::ifstream in(log);
    return std::unexpected("kinit failed: " + std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return kerberos;
}

KerberosRealm::~KerberosRealm() {
  // kill() with 0 or -1 would signal a whole group of processes instead of one.
  if (kdc_ <= 0) return;
  ::kill(kdc_, SIGTERM);
  int status = 0;
  ::waitpid(kdc_, &status, 0);
}

std::string KerberosRealm::keytab() const {
  return (dir_.path() / "proxy.keytab").string();
}

// Setting KRB5RCACHETYPE to none turns the replay cache off for programs run with these variables.
std::map<std::string, std::string> KerberosRealm::environment() const {
  const std::filesystem::path dir = dir_.path();
  return {{"KRB5_CONFIG", (dir / "krb5.conf").string()},
          {"KRB5_KDC_PROFILE", (dir / "kdc.conf").string()},
          {"KRB5CCNAME", "FILE:" + (dir / "ccache").string()},
          {"KRB5RCACHETYPE", "none"}};
}

}  // namespace test_support
