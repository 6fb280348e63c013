// Windows-authenticated proxy tunnels and the pipe that hands them to the transport, against
// squid demanding NTLM and against proxies of the tests' own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http-client/client_builder.hpp"
#include "http-client/error.hpp"
#include "http-client/route_aware_client_pool.hpp"
#include "http-client/tests/loop.hpp"
#include "http-client/tests/loopback_servers.hpp"
#include "http-client/tls_client_config.hpp"
#include "http-client/transport.hpp"
#include "http-client/windows_proxy_auth.hpp"
#include "http-client/windows_proxy_pipe.hpp"
#include "platform/named_pipe.hpp"
#include "platform/pipe_path.hpp"
#include "test-support/connect_proxy.hpp"
#include "test-support/files.hpp"
#include "test-support/https_origin.hpp"
#include "test-support/kerberos_realm.hpp"
#include "test-support/run_in_child.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/squid.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_pki.hpp"
#include "utils/events.hpp"

namespace http_client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test_support::HttpsOrigin;
using test_support::OriginReply;
using test_support::OriginRequest;
using test_support::Squid;
using testing::EchoServer;
using testing::Loop;
using testing::sleep_for;
using testing::TlsFront;

using namespace asio::experimental::awaitable_operators;
constexpr auto use = asio::as_tuple(asio::use_awaitable);

utils::url::Url url(const std::string& text) {
  return *utils::url::parse(text);
}

// The loopback ports this process listens on: the kernel's table, held against the sockets
// among the process's own descriptors.
std::set<std::uint16_t> listening_loopback_ports() {
  std::set<std::string> own;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) own.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::uint16_t> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && local.starts_with("0100007F:") && own.contains(inode)) {
      ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
    }
  }
  return ports;
}

asio::awaitable<std::string> exchange(AuthenticatedTunnel& tunnel, std::string text) {
  auto written = co_await tunnel.write_some(std::as_bytes(std::span(text.data(), text.size())));
  if (!written || *written != text.size()) co_return "<write failed>";
  std::string got;
  std::array<std::byte, 64> buffer{};
  while (got.size() < text.size()) {
    auto n = co_await tunnel.read_some(buffer);
    if (!n || *n == 0) co_return got + "<end>";
    got.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  co_return got;
}

// Runs the loop until `done` holds or `limit` passes.
template <class Done>
bool wait_until(Loop& loop, Done done, std::chrono::milliseconds limit) {
  return loop.run([&]() -> asio::awaitable<bool> {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) co_return false;
      co_await sleep_for(std::chrono::milliseconds(20));
    }
    co_return true;
  }());
}

class NtlmSquidTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Squid::start({});
    if (started) {
      squid_ = started->release();
    } else {
      reason_ = new std::string(started.error());
    }
  }
  static void TearDownTestSuite() {
    delete squid_;
    squid_ = nullptr;
  }
  void SetUp() override {
    if (squid_ == nullptr) GTEST_SKIP() << "squid cannot run here: " << *reason_;
  }

  static Squid* squid_;
  static std::string* reason_;
  test_support::TempDir runtime_dir_;
  test_support::ScopedVariable runtime_{"XDG_RUNTIME_DIR", runtime_dir_.path().string()};
  Loop loop_;
};
Squid* NtlmSquidTest::squid_ = nullptr;
std::string* NtlmSquidTest::reason_ = nullptr;

TEST_F(NtlmSquidTest, TunnelThroughNtlmCarriesBytesBothWays) {
  EchoServer echo(loop_.context());
  const std::string target = "http://127.0.0.1:" + std::to_string(echo.port()) + "/";
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto tunnel = co_await open_authenticated_tunnel(squid_->url(), url(target), nullptr);
    if (!tunnel) co_return "tunnel failed: " + tunnel.error().display();
    const std::string large(20000, 'x');
    const std::string first = co_await exchange(*tunnel, "ping");
    const std::string second = co_await exchange(*tunnel, large);
    co_return first + (second == large ? " large" : " large differs: " + second.substr(0, 40));
  }());
  EXPECT_EQ(got, "ping large") << squid_->log_tail();
  EXPECT_EQ(echo.connections(), 1);
}

std::shared_ptr<TransportClient> client_over_pipe(const test_support::TestCa& ca,
                                                  const std::string& pipe) {
  TransportBuilder builder;
  builder.named_pipe(pipe);
  builder.builtin_roots(false);
  builder.add_root_certificate(*TransportCertificate::from_der(ca.certificate_der()));
  return *std::move(builder).build();
}

// Status and body of a GET, or the transport's error text.
asio::awaitable<std::string> get_text(std::shared_ptr<TransportClient> client, std::string target) {
  auto request = TransportRequest::make("GET", url(target));
  auto response = co_await client->execute(std::move(*request));
  if (!response) co_return "error: " + response.error().display();
  std::string body;
  for (;;) {
    auto frame = co_await response->body.next_frame();
    if (!frame) co_return "body error: " + frame.error().display();
    if (!*frame) break;
    if (const auto* data = std::get_if<std::string>(&(*frame)->content)) body += *data;
  }
  co_return std::to_string(response->status) + " " + body;
}

TEST_F(NtlmSquidTest, RequestsThroughThePipeEachConnectionWithItsOwnTunnel) {
  test_support::TestCa ca;
  HttpsOrigin origin(ca, [](const OriginRequest& request) {
    return OriginReply::text(200, "hello " + request.target);
  });
  const std::string base = "https://127.0.0.1:" + std::to_string(origin.port());
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto pipe = co_await start_proxy_auth_pipe(std::nullopt, squid_->url(), url(base + "/a"),
                                               HttpClientSettings{});
    if (!pipe) co_return "pipe failed: " + pipe.error().display();
    auto client = client_over_pipe(ca, pipe->path());
    // Two requests at once need two connections, so the second opens a tunnel of its own.
    auto both = co_await (get_text(client, base + "/a") && get_text(client, base + "/b"));
    co_return std::get<0>(both) + "|" + std::get<1>(both);
  }());
  EXPECT_EQ(got, "200 hello /a|200 hello /b") << squid_->log_tail();
  EXPECT_EQ(origin.connections(), 2u);
}

TEST_F(NtlmSquidTest, WithoutTheTunnelTheRefusedConnectIsProxyAuthRequired) {
  test_support::TestCa ca;
  HttpsOrigin origin(ca, [](const OriginRequest&) { return OriginReply::text(200, "hello"); });
  TransportBuilder builder;
  builder.proxy(*TransportProxy::parse(squid_->url()));
  builder.builtin_roots(false);
  builder.add_root_certificate(*TransportCertificate::from_der(ca.certificate_der()));
  auto client = *std::move(builder).build();
  auto failure = loop_.run([&]() -> asio::awaitable<std::optional<TransportError>> {
    auto request =
        TransportRequest::make("GET", url("https://127.0.0.1:" + std::to_string(origin.port())));
    auto response = co_await client->execute(std::move(*request));
    if (response) co_return std::nullopt;
    co_return response.error();
  }());
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->is_connect());
  EXPECT_EQ(classify_http_failure(HttpClientError(HttpClientError::Request{*failure})),
            HttpFailureClass::ProxyAuthRequired);
  EXPECT_EQ(origin.connections(), 0u);
}

TEST_F(NtlmSquidTest, PipesAreNamedByProcessAndCounterAndGoWhenDropped) {
  EchoServer echo(loop_.context());
  const std::string target = "http://127.0.0.1:" + std::to_string(echo.port()) + "/";
  const std::string prefix = "\\\\.\\pipe\\ulvan-proxy-auth-" + std::to_string(::getpid()) + "-";
  const auto names = loop_.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      auto pipe = co_await start_proxy_auth_pipe(std::nullopt, squid_->url(), url(target), {});
      if (!pipe) co_return std::vector<std::string>{pipe.error().display()};
      seen.push_back(pipe->path());
      const std::u16string wide(pipe->path().begin(), pipe->path().end());
      // Dropping the pipe before anybody connected ends its accept loop and its name.
      { WindowsProxyPipe dropped = std::move(*pipe); }
      co_await sleep_for(std::chrono::milliseconds(20));
      auto open = platform::open_named_pipe(wide);
      seen.push_back(open ? "still open" : "gone " + std::to_string(open.error().code));
    }
    co_return seen;
  }());
  ASSERT_EQ(names.size(), 4u) << names.front();
  ASSERT_TRUE(names[0].starts_with(prefix)) << names[0];
  ASSERT_TRUE(names[2].starts_with(prefix)) << names[2];
  EXPECT_EQ(std::stoull(names[2].substr(prefix.size())),
            std::stoull(names[0].substr(prefix.size())) + 1);
  EXPECT_EQ(names[1], "gone 2");
  EXPECT_EQ(names[3], "gone 2");
  // The first tunnel that no client took is closed: the target sees its end.
  EXPECT_EQ(echo.connections(), 2);
  EXPECT_TRUE(wait_until(
      loop_, [&] { return echo.open_connections() == 0; }, std::chrono::seconds(3)));
}

TEST_F(NtlmSquidTest, HttpsProxyIsReachedOverTlsVerifiedAgainstTheGivenRoots) {
  test_support::TestCa ca;
  TlsFront front(loop_.context(), ca.issue({"127.0.0.1"}), squid_->port());
  EchoServer echo(loop_.context());
  const std::string target = "http://127.0.0.1:" + std::to_string(echo.port()) + "/";
  HttpClientSettings settings;
  settings.root_certificate =
      RootCertificate{*TransportCertificate::from_der(ca.certificate_der()),
                      std::make_shared<const std::string>(ca.certificate_pem())};
  auto tls = build_explicit_tls_config(settings);
  ASSERT_TRUE(tls && *tls);
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto tunnel = co_await open_authenticated_tunnel(front.url(), url(target), **tls);
    if (!tunnel) co_return "tunnel failed: " + tunnel.error().display();
    co_return co_await exchange(*tunnel, "over tls");
  }());
  EXPECT_EQ(got, "over tls") << squid_->log_tail();
  const int handshakes = front.handshakes();
  EXPECT_GE(handshakes, 1);
  // Without the test root the proxy's certificate is not trusted: no tunnel.
  const auto refused = loop_.run([&]() -> asio::awaitable<std::optional<IoError>> {
    auto tunnel = co_await open_authenticated_tunnel(front.url(), url(target), nullptr);
    if (tunnel) co_return std::nullopt;
    co_return tunnel.error();
  }());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), IoErrorKind::Other);
  EXPECT_EQ(front.handshakes(), handshakes);
}

// A proxy that accepts connections and never answers, for time limits and cancellation.
class SilentProxy {
 public:
  explicit SilentProxy(asio::io_context& context)
      : acceptor_(context, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(context, serve(), asio::detached);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int connections() const { return state_->connections; }
  int open_connections() const { return state_->open; }

 private:
  struct State {
    int connections = 0;
    int open = 0;
  };
  asio::awaitable<void> serve() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(use);
      if (error) co_return;
      ++state_->connections;
      asio::co_spawn(acceptor_.get_executor(), hold(std::move(socket), state_), asio::detached);
    }
  }
  // Reads until the peer closes.
  static asio::awaitable<void> hold(tcp::socket socket, std::shared_ptr<State> state) {
    ++state->open;
    std::array<char, 1024> buffer{};
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), use);
      if (error) break;
    }
    --state->open;
  }
  tcp::acceptor acceptor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(WindowsProxyTunnelTest, TimeLimitGivesTimedOutAndLeavesNothingBehind) {
  Loop loop;
  SilentProxy proxy(loop.context());
  const auto before = listening_loopback_ports();
  std::optional<std::uint16_t> listener_port;
  const auto failure = loop.run([&]() -> asio::awaitable<std::optional<IoError>> {
    auto tunnel = co_await open_tunnel_within_limit(proxy.url(), url("https://example.test/"),
                                                    nullptr, std::chrono::milliseconds(300));
    if (tunnel) co_return std::nullopt;
    co_return tunnel.error();
  }());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(failure->display(), "proxy authentication timed out");
  EXPECT_EQ(proxy.connections(), 1);
  // The relay's connection to the proxy is gone, and libcurl gives up at its next progress
  // callback, which closes the loopback listener.
  EXPECT_TRUE(wait_until(
      loop, [&] { return proxy.open_connections() == 0; }, std::chrono::seconds(3)));
  EXPECT_TRUE(wait_until(
      loop, [&] { return listening_loopback_ports() == before; }, std::chrono::seconds(5)));
}

TEST(WindowsProxyTunnelTest, ConnectionsFromOthersToTheListenerAreDropped) {
  Loop loop;
  SilentProxy proxy(loop.context());
  const auto before = listening_loopback_ports();
  const auto outcome = loop.run([&]() -> asio::awaitable<std::string> {
    const auto executor = co_await asio::this_coro::executor;
    auto stranger = [&]() -> asio::awaitable<std::string> {
      // Find the tunnel's listener once libcurl's connection reached the proxy.
      while (proxy.connections() == 0) co_await sleep_for(std::chrono::milliseconds(10));
      std::set<std::uint16_t> added;
      for (std::uint16_t port : listening_loopback_ports()) {
        if (!before.contains(port)) added.insert(port);
      }
      if (added.size() != 1) co_return "listeners added: " + std::to_string(added.size());
      tcp::socket socket(executor);
      auto [error] =
          co_await socket.async_connect({asio::ip::address_v4::loopback(), *added.begin()}, use);
      if (error) co_return "connect failed";
      co_await asio::async_write(socket, asio::buffer("CONNECT x:1 HTTP/1.1\r\n\r\n", 24), use);
      std::array<char, 16> buffer{};
      auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer), use);
      co_await sleep_for(std::chrono::milliseconds(100));
      // Closed unread: an end of stream, or a reset for the bytes it never read.
      const bool dropped =
          n == 0 && (read_error == asio::error::eof || read_error == asio::error::connection_reset);
      co_return (dropped ? std::string("dropped") : std::string("answered")) +
          " proxy connections " + std::to_string(proxy.connections());
    };
    auto raced =
        co_await (stranger() || open_tunnel_within_limit(proxy.url(), url("https://example.test/"),
                                                         nullptr, std::nullopt));
    if (raced.index() == 1) co_return "tunnel ended first";
    co_return std::get<0>(raced);
  }());
  EXPECT_EQ(outcome, "dropped proxy connections 1");
}

TEST(WindowsProxyTunnelTest, FailuresOfTheRouteAndOfTheConnect) {
  Loop loop;
  test_support::ConnectProxy refusing(1);
  refusing.set_answer(test_support::ConnectProxy::Answer::ProxyAuthRequired);
  struct Row {
    std::string name;
    std::string proxy;
    IoErrorKind kind;
  };
  const Row rows[] = {
      {"not a URL", "not a url", IoErrorKind::InvalidInput},
      {"socks proxy", "socks5://127.0.0.1:1080", IoErrorKind::InvalidInput},
      {"credentials", "http://user:secret@127.0.0.1:3128", IoErrorKind::InvalidInput},
      {"no scheme offered that libcurl can answer", refusing.url(), IoErrorKind::Other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto failure = loop.run([&]() -> asio::awaitable<std::optional<IoError>> {
      auto tunnel =
          co_await open_authenticated_tunnel(row.proxy, url("https://example.test/"), nullptr);
      if (tunnel) co_return std::nullopt;
      co_return tunnel.error();
    }());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), row.kind) << failure->display();
  }
  // The pipe passes a tunnel failure on and takes no counter value for it.
  const auto failure = loop.run([&]() -> asio::awaitable<std::optional<IoError>> {
    auto pipe = co_await start_proxy_auth_pipe(std::chrono::seconds(10), refusing.url(),
                                               url("https://example.test/"), {});
    if (pipe) co_return std::nullopt;
    co_return pipe.error();
  }());
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->kind(), IoErrorKind::TimedOut);
}

TEST(NegotiateSquidTest, RequestThroughThePipeWithTheUsersKerberosTicket) {
  auto realm = test_support::KerberosRealm::start();
  if (!realm) GTEST_SKIP() << "no Kerberos realm here: " << realm.error();
  std::vector<std::unique_ptr<test_support::ScopedVariable>> environment;
  for (const auto& [name, value] : (*realm)->environment()) {
    environment.push_back(std::make_unique<test_support::ScopedVariable>(name, value));
  }
  Squid::Options options;
  options.auth = {Squid::Auth::Negotiate};
  options.keytab = (*realm)->keytab();
  options.environment = (*realm)->environment();
  auto squid = Squid::start(options);
  if (!squid) GTEST_SKIP() << "squid cannot run here: " << squid.error();
  test_support::TempDir runtime_dir;
  test_support::ScopedVariable runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());

  test_support::TestCa ca;
  HttpsOrigin origin(ca, [](const OriginRequest& request) {
    return OriginReply::text(200, "negotiated " + request.target);
  });
  Loop loop;
  // The proxy by the name its service key is for.
  const std::string proxy = "http://localhost:" + std::to_string((*squid)->port());
  const std::string target = "https://127.0.0.1:" + std::to_string(origin.port()) + "/k";
  const std::string got = loop.run([&]() -> asio::awaitable<std::string> {
    auto pipe = co_await start_proxy_auth_pipe(std::nullopt, proxy, url(target), {});
    if (!pipe) co_return "pipe failed: " + pipe.error().display();
    co_return co_await get_text(client_over_pipe(ca, pipe->path()), target);
  }());
  EXPECT_EQ(got, "200 negotiated /k") << (*squid)->log_tail();
}

TEST(NegotiateSquidTest, BothOfferedGoesByTheUsersTicketOrElseByNtlm) {
  auto realm = test_support::KerberosRealm::start();
  if (!realm) GTEST_SKIP() << "no Kerberos realm here: " << realm.error();
  test_support::TempDir runtime_dir;
  test_support::ScopedVariable runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
  test_support::TestCa ca;
  HttpsOrigin origin(ca, [](const OriginRequest& request) {
    return OriginReply::text(200, "through " + request.target);
  });
  using Auth = Squid::Auth;
  struct Row {
    std::string name;
    std::vector<Auth> offered;
    bool ticket;
    std::string user;  // as the proxy logged it
  };
  const Row rows[] = {
      {"Negotiate first, with a ticket", {Auth::Negotiate, Auth::Ntlm}, true, "tester@"},
      {"NTLM first, with a ticket", {Auth::Ntlm, Auth::Negotiate}, true, "tester@"},
      {"Negotiate first, no ticket", {Auth::Negotiate, Auth::Ntlm}, false, "empty-user"},
      {"NTLM first, no ticket", {Auth::Ntlm, Auth::Negotiate}, false, "empty-user"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto environment = (*realm)->environment();
    Squid::Options options;
    options.auth = row.offered;
    options.keytab = (*realm)->keytab();
    options.environment = environment;
    auto squid = Squid::start(options);
    if (!squid) GTEST_SKIP() << "squid cannot run here: " << squid.error();
    // Without a ticket the user's credential cache is one that does not exist.
    if (!row.ticket) environment["KRB5CCNAME"] = "FILE:" + (runtime_dir.path() / "none").string();
    std::vector<std::unique_ptr<test_support::ScopedVariable>> user;
    for (const auto& [name, value] : environment) {
      user.push_back(std::make_unique<test_support::ScopedVariable>(name, value));
    }
    Loop loop;
    // The proxy by the name its service key is for.
    const std::string proxy = "http://localhost:" + std::to_string((*squid)->port());
    const std::string target = "https://127.0.0.1:" + std::to_string(origin.port()) + "/both";
    const std::string got = loop.run([&]() -> asio::awaitable<std::string> {
      auto pipe = co_await start_proxy_auth_pipe(std::nullopt, proxy, url(target), {});
      if (!pipe) co_return "pipe failed: " + pipe.error().display();
      co_return co_await get_text(client_over_pipe(ca, pipe->path()), target);
    }());
    EXPECT_EQ(got, "200 through /both") << (*squid)->log_tail();
    // A tunnel is logged when it closes; the refused legs carry no user.
    std::string authenticated;
    wait_until(
        loop,
        [&] {
          for (const std::string& logged : (*squid)->users()) {
            if (logged != "-") authenticated = logged;
          }
          return !authenticated.empty();
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(authenticated.starts_with(row.user)) << authenticated;
  }
}

// Route-aware requests whose route is the user's system proxy, from a registry stand-in in a
// profile of the test's own.
class SystemProxyProfile {
 public:
  explicit SystemProxyProfile(const std::string& server) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      clean_.push_back(std::make_unique<test_support::ScopedVariable>(name, nullptr));
    }
    const std::filesystem::path dir = profile_.path() / ".registry" / "HKEY_CURRENT_USER" /
                                      "Software" / "Microsoft" / "Windows" / "CurrentVersion" /
                                      "Internet Settings";
    std::filesystem::create_directories(dir);
    test_support::write_file(dir / "AutoDetect", "REG_DWORD\n0\n");
    test_support::write_file(dir / "ProxyEnable", "REG_DWORD\n1\n");
    test_support::write_file(dir / "ProxyServer", "REG_SZ\n" + server);
  }

 private:
  test_support::TempDir profile_;
  test_support::ScopedVariable user_profile_{"USERPROFILE", profile_.path().string()};
  std::vector<std::unique_ptr<test_support::ScopedVariable>> clean_;
};

std::shared_ptr<RouteAwareClientPool> routed_pool(
    const test_support::TestCa& ca,
    std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt) {
  HttpClientSettings settings;
  settings.root_certificate =
      RootCertificate{*TransportCertificate::from_der(ca.certificate_der()),
                      std::make_shared<const std::string>(ca.certificate_pem())};
  settings.suppress_request_events = true;
  settings.connect_timeout = connect_timeout;
  ClientContext context;
  context.system_proxy_routing = true;
  context.strip_sensitive_on_redirect = true;
  return RouteAwareClientPool::create(std::move(context), std::move(settings), RouteClass::Other);
}

// "<status> <body>", or the error's failure class and text.
asio::awaitable<std::string> execute_text(std::shared_ptr<RouteAwareClientPool> pool,
                                          std::string target) {
  RequestRecord record{*TransportRequest::make("GET", url(target)), {}};
  auto executing = RouteAwareClientPool::execute(std::move(pool), std::move(record));
  auto outcome = co_await std::move(executing);
  if (!outcome) {
    co_return std::string(debug_name(classify_http_failure(outcome.error()))) + ": " +
        outcome.error().display();
  }
  std::string body;
  for (;;) {
    auto reading = outcome->chunk();
    auto piece = co_await std::move(reading);
    if (!piece) co_return "body error: " + piece.error().display();
    if (!*piece) break;
    body += **piece;
  }
  co_return std::to_string(outcome->status()) + " " + body;
}

// A download address the network policy allows, one of its own per request, so that the
// process-wide proxy cache keeps no answer of another test for it.
std::string download_url(const std::string& name) {
  return "https://" KIV_DOWNLOAD_HOST "/legal/" + name + "/en/kiv-code-license.txt";
}

TEST(WindowsProxyRetryTest, RouteAwareRequestsRetryThroughTheTunnelEachWithItsOwnPipe) {
  // The download host is reached as the policy wants it, on 443: squid sends the tunnel on
  // through the tests' CONNECT proxy, which maps that to the local origin.
  test_support::TestCa ca;
  HttpsOrigin origin(ca, [](const OriginRequest& request) {
    return OriginReply::text(200, "routed " + request.target);
  });
  test_support::ConnectProxy parent(origin.port());
  Squid::Options options;
  options.parent_port = parent.port();
  auto squid = Squid::start(options);
  if (!squid) GTEST_SKIP() << "squid cannot run here: " << squid.error();
  test_support::TempDir runtime_dir;
  test_support::ScopedVariable runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
  SystemProxyProfile profile("127.0.0.1:" + std::to_string((*squid)->port()));
  Loop loop;
  const auto pool = routed_pool(ca);
  EXPECT_EQ(loop.run(execute_text(pool, download_url("retry-first"))),
            "200 routed /legal/retry-first/en/kiv-code-license.txt")
      << (*squid)->log_tail();
  // The pipe's client is never cached: the next request meets the refusal again.
  EXPECT_EQ(loop.run(execute_text(pool, download_url("retry-second"))),
            "200 routed /legal/retry-second/en/kiv-code-license.txt");
  EXPECT_EQ(parent.connects(), 2u);
  EXPECT_EQ(origin.connections(), 2u);
}

// Refuses the first CONNECT it sees with 407 (as a proxy that wants Windows authentication)
// and leaves every later connection unanswered.
class RefuseThenStallProxy {
 public:
  explicit RefuseThenStallProxy(asio::io_context& context)
      : acceptor_(context, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(context, serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    bool first = true;
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(use);
      if (error) co_return;
      asio::co_spawn(acceptor_.get_executor(), answer(std::move(socket), first), asio::detached);
      first = false;
    }
  }
  static asio::awaitable<void> answer(tcp::socket socket, bool refuse) {
    std::array<char, 4096> buffer{};
    auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), use);
    if (error || !refuse) {
      // Holds the connection until the peer goes.
      while (!error)
        std::tie(error, n) = co_await socket.async_read_some(asio::buffer(buffer), use);
      co_return;
    }
    const std::string refusal =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(refusal), use);
  }
  tcp::acceptor acceptor_;
};

TEST(WindowsProxyRetryTest, RefusedTunnelKeepsTheFirstFailureAndASlowOneTimesOut) {
  test_support::TestCa ca;
  {
    Loop loop;
    // Refuses every CONNECT, libcurl's included: the tunnel fails, the first failure stays.
    test_support::ConnectProxy refusing(1);
    refusing.set_answer(test_support::ConnectProxy::Answer::ProxyAuthRequired);
    SystemProxyProfile profile("127.0.0.1:" + std::to_string(refusing.port()));
    const std::string got = loop.run(execute_text(routed_pool(ca), download_url("refused-tunnel")));
    EXPECT_TRUE(got.starts_with("ProxyAuthRequired: ")) << got;
    EXPECT_EQ(refusing.connects(), 2u);
  }
  {
    Loop loop;
    RefuseThenStallProxy stalling(loop.context());
    SystemProxyProfile profile("127.0.0.1:" + std::to_string(stalling.port()));
    const std::string got = loop.run(
        execute_text(routed_pool(ca, std::chrono::milliseconds(300)), download_url("slow-tunnel")));
    EXPECT_TRUE(got.starts_with("Timeout: ")) << got;
  }
}

// A proxy of the test's own that answers each connection by the next step of its script (the
// last step repeats): Hold reads and never answers; Challenge answers the first request with a
// 407 asking for NTLM on a kept-alive connection, then holds; ChallengeAndClose closes the
// connection behind that 407; Tunnel answers 200 and then echoes, as if it were the target;
// Greet does the same after the target's greeting, whose first part comes in the same write as
// the 200 and whose rest follows a moment later; Collect answers 200, reads to the end and only
// then answers what it read; Refuse answers 403; Reset answers 200 and resets the connection
// once bytes come through it.
class ScriptedProxy {
 public:
  enum class Step { Hold, Challenge, ChallengeAndClose, Tunnel, Greet, Collect, Refuse, Reset };
  ScriptedProxy(asio::io_context& context, std::vector<Step> script,
                asio::ip::address address = asio::ip::address_v4::loopback())
      : acceptor_(context, {address, 0}), script_(std::move(script)) {
    asio::co_spawn(context, serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& scheme = "http") const {
    const auto address = acceptor_.local_endpoint().address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return scheme + "://" + host + ":" + std::to_string(port());
  }
  // Request heads read (for Hold: reads that brought bytes, a TLS ClientHello included).
  int requests() const { return state_->requests; }
  int open_connections() const { return state_->open; }

 private:
  struct State {
    int requests = 0;
    int open = 0;
  };
  asio::awaitable<void> serve() {
    for (std::size_t i = 0;; ++i) {
      auto [error, socket] = co_await acceptor_.async_accept(use);
      if (error) co_return;
      const Step step = script_[std::min(i, script_.size() - 1)];
      asio::co_spawn(acceptor_.get_executor(), answer(std::move(socket), step, state_),
                     asio::detached);
    }
  }
  // One request head into `pending`'s front; false at the end of the connection.
  static asio::awaitable<bool> read_head(tcp::socket& socket, std::string& pending) {
    std::array<char, 4096> buffer{};
    for (;;) {
      if (const auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
        pending.erase(0, end + 4);
        co_return true;
      }
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), use);
      if (error) co_return false;
      pending.append(buffer.data(), n);
    }
  }
  static asio::awaitable<void> hold(tcp::socket& socket) {
    std::array<char, 4096> buffer{};
    for (;;) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), use);
      if (error) co_return;
    }
  }
  static asio::awaitable<void> answer(tcp::socket socket, Step step, std::shared_ptr<State> state) {
    ++state->open;
    std::string pending;
    std::array<char, 4096> buffer{};
    if (step == Step::Hold) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), use);
      if (!error) {
        ++state->requests;
        co_await hold(socket);
      }
    } else if (co_await read_head(socket, pending)) {
      ++state->requests;
      if (step == Step::Challenge) {
        co_await asio::async_write(
            socket,
            asio::buffer(std::string_view("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                          "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n")),
            use);
        if (co_await read_head(socket, pending)) {
          ++state->requests;
          co_await hold(socket);
        }
      } else if (step == Step::ChallengeAndClose) {
        co_await asio::async_write(
            socket,
            asio::buffer(std::string_view("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                          "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n"
                                          "Connection: close\r\n\r\n")),
            use);
      } else if (step == Step::Collect) {
        co_await asio::async_write(
            socket, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
            use);
        for (;;) {
          auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), use);
          if (error) break;
          pending.append(buffer.data(), n);
        }
        pending += " and that was all";
        co_await asio::async_write(socket, asio::buffer(pending), use);
      } else if (step == Step::Refuse) {
        co_await asio::async_write(
            socket,
            asio::buffer(std::string_view(
                "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")),
            use);
      } else {
        std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (step == Step::Greet) answer += "early greeting, ";
        co_await asio::async_write(socket, asio::buffer(answer), use);
        if (step == Step::Greet) {
          co_await sleep_for(std::chrono::milliseconds(100));
          co_await asio::async_write(socket, asio::buffer(std::string_view("late greeting|")), use);
        }
        for (;;) {
          auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), use);
          if (error) break;
          if (step == Step::Reset) {
            boost::system::error_code ignored;
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            break;
          }
          auto [write_error, written] =
              co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use);
          if (write_error) break;
        }
      }
    }
    --state->open;
  }
  tcp::acceptor acceptor_;
  std::vector<Step> script_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What the process holds open: descriptors (sockets, the pipe's listening socket ...) and
// threads.
struct Held {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  friend bool operator==(const Held&, const Held&) = default;
};
void PrintTo(const Held& held, std::ostream* out) {
  *out << held.descriptors << " descriptors, " << held.threads << " threads";
}

Held held_now() {
  Held held;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++held.descriptors;
  }
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++held.threads;
  }
  return held;
}

// True once a connection to `listener_port` has been closed from the listener's side while its
// client still holds it: for the tunnel's listener, the relay of libcurl's connection handed
// the proxy connection over and closed its end.
bool closed_by_listener_side(std::uint16_t listener_port) {
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", listener_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "08") return true;  // CLOSE_WAIT
  }
  return false;
}

asio::awaitable<void> next_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Tunnels and pipes against the scripted proxies, each test with a baseline of what the
// process holds.
class ScriptedProxyTest : public ::testing::Test {
 protected:
  // One tunnel opened and closed first, so that the blocking threads and the runtime's own
  // descriptors exist before a test takes its baseline.
  void SetUp() override {
    ScriptedProxy proxy(loop_.context(), {ScriptedProxy::Step::Tunnel});
    const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
      auto tunnel =
          co_await open_authenticated_tunnel(proxy.url(), url("https://example.test/"), nullptr);
      if (!tunnel) co_return tunnel.error().display();
      co_return co_await exchange(*tunnel, "warm");
    }());
    ASSERT_EQ(got, "warm");
    ASSERT_TRUE(wait_until(
        loop_, [&] { return proxy.open_connections() == 0; }, std::chrono::seconds(5)));
  }

  // Runs the loop until the process holds what it held at `baseline` again.
  ::testing::AssertionResult back_to(const Held& baseline) {
    if (wait_until(
            loop_, [&] { return held_now() == baseline; }, std::chrono::seconds(5))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "holds " << ::testing::PrintToString(held_now())
                                         << ", held " << ::testing::PrintToString(baseline);
  }

  test_support::TempDir runtime_dir_;
  test_support::ScopedVariable runtime_{"XDG_RUNTIME_DIR", runtime_dir_.path().string()};
  Loop loop_;
};

TEST_F(ScriptedProxyTest, DroppingTheTunnelAtEachPendingPointLeavesNothingBehind) {
  using Step = ScriptedProxy::Step;
  struct Row {
    std::string name;
    std::string scheme;
    std::vector<Step> script;
    int requests;   // the drop comes once the proxy has read this many
    bool handover;  // ... and once the relay of libcurl's connection has closed its end there
  };
  const Row rows[] = {
      // Only libcurl's progress callback can stop it: its connection waits in the listener's
      // backlog, which its own thread keeps open.
      {"before the tunnel took libcurl's connection", "http", {Step::Hold}, 0, false},
      {"during the relay's TLS handshake with the proxy", "https", {Step::Hold}, 1, false},
      {"before the proxy answers the CONNECT", "http", {Step::Hold}, 1, false},
      {"between the legs of the authentication", "http", {Step::Challenge, Step::Hold}, 2, false},
      {"during the hand-over", "http", {Step::Tunnel}, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedProxy proxy(loop_.context(), row.script);
    const auto ports_before = listening_loopback_ports();
    const Held before = held_now();
    const std::string outcome = loop_.run([&]() -> asio::awaitable<std::string> {
      // Turn by turn, so that the short hand-over is not slept through.
      auto drop = [&]() -> asio::awaitable<std::string> {
        std::optional<std::uint16_t> listener;
        for (;;) {
          co_await next_turn();
          if (!listener) {
            for (std::uint16_t port : listening_loopback_ports()) {
              if (!ports_before.contains(port)) listener = port;
            }
          }
          if (row.requests == 0) co_return "dropped";
          if (proxy.requests() < row.requests) continue;
          if (!row.handover) break;
          if (listener && closed_by_listener_side(*listener)) co_return "dropped";
        }
        // Let the tunnel settle into its wait.
        co_await sleep_for(std::chrono::milliseconds(50));
        co_return "dropped";
      };
      auto opening =
          open_authenticated_tunnel(proxy.url(row.scheme), url("https://example.test/"), nullptr);
      auto raced = co_await (drop() || std::move(opening));
      if (raced.index() == 0) co_return std::get<0>(raced);
      const auto& tunnel = std::get<1>(raced);
      co_return "the tunnel ended first: " +
          (tunnel ? std::string("opened") : tunnel.error().display());
    }());
    EXPECT_EQ(outcome, "dropped");
    // The relay's connection to the proxy is closed, libcurl gives up and closes its socket
    // and the listener, and no thread is left.
    EXPECT_TRUE(wait_until(
        loop_, [&] { return proxy.open_connections() == 0; }, std::chrono::seconds(5)));
    EXPECT_TRUE(back_to(before));
    EXPECT_EQ(listening_loopback_ports(), ports_before);
  }
}

TEST_F(ScriptedProxyTest, BytesBehindTheConnectAnswerComeFirst) {
  ScriptedProxy proxy(loop_.context(), {ScriptedProxy::Step::Greet});
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto tunnel =
        co_await open_authenticated_tunnel(proxy.url(), url("https://example.test/"), nullptr);
    if (!tunnel) co_return tunnel.error().display();
    std::string seen;
    std::array<std::byte, 64> buffer{};
    while (!seen.ends_with("|")) {
      auto n = co_await tunnel->read_some(buffer);
      if (!n || *n == 0) co_return seen + "<end>";
      seen.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    co_return seen + co_await exchange(*tunnel, "echo");
  }());
  EXPECT_EQ(got, "early greeting, late greeting|echo");
}

TEST_F(ScriptedProxyTest, AProxyThatClosesBetweenAuthenticationLegsIsReachedAgain) {
  ScriptedProxy proxy(loop_.context(),
                      {ScriptedProxy::Step::ChallengeAndClose, ScriptedProxy::Step::Tunnel});
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto tunnel = co_await open_tunnel_within_limit(proxy.url(), url("https://example.test/"),
                                                    nullptr, std::chrono::seconds(5));
    if (!tunnel) co_return tunnel.error().display();
    co_return co_await exchange(*tunnel, "second connection");
  }());
  // libcurl's second socket is the one claimed and relayed.
  EXPECT_EQ(got, "second connection");
  EXPECT_EQ(proxy.requests(), 2);
}

TEST_F(ScriptedProxyTest, AProxyAtAnIpv6LiteralIsReachedByItsAddress) {
  std::optional<ScriptedProxy> proxy;
  try {
    proxy.emplace(loop_.context(), std::vector{ScriptedProxy::Step::Tunnel},
                  asio::ip::address_v6::loopback());
  } catch (const boost::system::system_error& error) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
  }
  ASSERT_TRUE(proxy->url().starts_with("http://[::1]:")) << proxy->url();
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto tunnel =
        co_await open_authenticated_tunnel(proxy->url(), url("https://example.test/"), nullptr);
    if (!tunnel) co_return tunnel.error().display();
    co_return co_await exchange(*tunnel, "over ipv6");
  }());
  EXPECT_EQ(got, "over ipv6");
}

std::u16string wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

using PipeClient = asio::local::stream_protocol::socket;

// A client connection to the pipe, on the test's loop.
std::optional<PipeClient> open_pipe_client(asio::io_context& context, const std::string& path) {
  auto handle = platform::open_named_pipe(wide(path));
  if (!handle) return std::nullopt;
  PipeClient client(context);
  boost::system::error_code error;
  client.assign(asio::local::stream_protocol(), static_cast<int>(handle->release()), error);
  if (error) return std::nullopt;
  return client;
}

// Writes `text` and reads as many bytes back; "<end>" marks an early end of stream.
asio::awaitable<std::string> exchange(PipeClient& client, std::string text) {
  auto [error, written] = co_await asio::async_write(client, asio::buffer(text), use);
  if (error) co_return "<write failed>";
  std::string got(text.size(), '\0');
  auto [read_error, n] = co_await asio::async_read(client, asio::buffer(got), use);
  got.resize(n);
  if (read_error) got += "<end>";
  co_return got;
}

std::vector<utils::events::Event> pipe_events(const utils::events::EventCapture& capture) {
  std::vector<utils::events::Event> found;
  for (const auto& event : capture.events()) {
    if (event.target == "ulvan_http_client::windows_proxy_auth::pipe") found.push_back(event);
  }
  return found;
}

TEST_F(ScriptedProxyTest, DroppingThePipeWhileAClientIsServedLeavesThatCopyRunning) {
  const utils::events::EventCapture capture;
  ScriptedProxy proxy(loop_.context(), {ScriptedProxy::Step::Tunnel});
  const Held before = held_now();
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto pipe =
        co_await start_proxy_auth_pipe(std::nullopt, proxy.url(), url("https://example.test/"), {});
    if (!pipe) co_return "pipe failed: " + pipe.error().display();
    const std::string path = pipe->path();
    const auto file = platform::pipe_client_address(path);
    if (!file) co_return "no socket file for " + path;
    auto client = open_pipe_client(loop_.context(), path);
    if (!client) co_return "no client";
    std::string seen = co_await exchange(*client, "before the drop");
    { WindowsProxyPipe dropped = std::move(*pipe); }
    co_await sleep_for(std::chrono::milliseconds(50));
    const auto again = platform::open_named_pipe(wide(path));
    seen += again ? " | a new client got in" : " | refused " + std::to_string(again.error().code);
    seen += std::filesystem::exists(*file) ? " | file left" : " | file gone";
    seen += " | " + co_await exchange(*client, "after the drop");
    co_return seen;
  }());
  EXPECT_EQ(got, "before the drop | refused 2 | file gone | after the drop");
  // The served client ends normally once the transport closes its end: its tunnel goes, and
  // nothing is reported.
  EXPECT_TRUE(back_to(before));
  EXPECT_EQ(proxy.open_connections(), 0);
  EXPECT_TRUE(pipe_events(capture).empty());
}

TEST_F(ScriptedProxyTest, AFailingClientGivesOneEventWithItsErrorsKind) {
  using Step = ScriptedProxy::Step;
  struct Row {
    std::string name;
    Step second;  // how the proxy treats the second client's tunnel
    std::optional<std::chrono::milliseconds> time_limit;
    std::string kind;
  };
  const Row rows[] = {
      {"its tunnel is refused", Step::Refuse, std::nullopt, "Other"},
      {"its tunnel does not open in time", Step::Hold, std::chrono::milliseconds(300), "TimedOut"},
      {"its tunnel is reset during the copy", Step::Reset, std::nullopt, "ConnectionReset"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const utils::events::EventCapture capture;
    ScriptedProxy proxy(loop_.context(), {Step::Tunnel, row.second});
    const Held before = held_now();
    const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
      auto pipe = co_await start_proxy_auth_pipe(row.time_limit, proxy.url(),
                                                 url("https://example.test/"), {});
      if (!pipe) co_return "pipe failed: " + pipe.error().display();
      auto first = open_pipe_client(loop_.context(), pipe->path());
      auto second = open_pipe_client(loop_.context(), pipe->path());
      if (!first || !second) co_return "no client";
      // The second client's instance is closed when its copy fails: it sees the end.
      std::string seen = co_await exchange(*second, "second");
      seen += " | " + co_await exchange(*first, "first");
      co_return seen;
    }());
    EXPECT_EQ(got, "<end> | first");
    EXPECT_TRUE(back_to(before));
    const auto events = pipe_events(capture);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, utils::events::Level::Debug);
    EXPECT_EQ(events[0].message, "Windows proxy pipe ended");
    ASSERT_NE(events[0].field("kind"), nullptr);
    EXPECT_EQ(*events[0].field("kind"), row.kind);
    ASSERT_NE(events[0].field("message"), nullptr);
    EXPECT_FALSE(events[0].field("message")->empty());
  }
}

TEST_F(ScriptedProxyTest, EachLaterClientsTunnelHasATimeLimitOfItsOwn) {
  ScriptedProxy proxy(loop_.context(), {ScriptedProxy::Step::Tunnel});
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto pipe = co_await start_proxy_auth_pipe(std::chrono::milliseconds(200), proxy.url(),
                                               url("https://example.test/"), {});
    if (!pipe) co_return "pipe failed: " + pipe.error().display();
    // Well past the limit as counted from the pipe's start.
    co_await sleep_for(std::chrono::milliseconds(400));
    auto first = open_pipe_client(loop_.context(), pipe->path());
    auto second = open_pipe_client(loop_.context(), pipe->path());
    if (!first || !second) co_return "no client";
    std::string seen = co_await exchange(*first, "first");
    seen += " | " + co_await exchange(*second, "second");
    co_return seen;
  }());
  EXPECT_EQ(got, "first | second");
}

TEST_F(ScriptedProxyTest, OnlyPipesWhoseTunnelOpenedTakeACounterValue) {
  using Step = ScriptedProxy::Step;
  // One connection per call, in this order.
  ScriptedProxy proxy(loop_.context(), {Step::Tunnel, Step::Refuse, Step::Hold, Step::Tunnel});
  const std::string prefix = "\\\\.\\pipe\\ulvan-proxy-auth-" + std::to_string(::getpid()) + "-";
  const auto target = url("https://example.test/");
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto first = co_await start_proxy_auth_pipe(std::nullopt, proxy.url(), target, {});
    if (!first || !first->path().starts_with(prefix)) co_return "first pipe failed";
    const std::uint64_t n = std::stoull(first->path().substr(prefix.size()));
    std::string seen;
    auto refused = co_await start_proxy_auth_pipe(std::nullopt, proxy.url(), target, {});
    seen += refused ? "refused tunnel made a pipe" : "refused";
    auto late =
        co_await start_proxy_auth_pipe(std::chrono::milliseconds(200), proxy.url(), target, {});
    seen +=
        late ? " | late tunnel made a pipe" : " | " + std::string(kind_name(late.error().kind()));
    // Somebody else serves the name the next value gives: that value is spent all the same.
    const std::string taken = prefix + std::to_string(n + 1);
    auto squatter = platform::create_named_pipe(
        wide(taken),
        platform::pipe_open_mode::access_duplex | platform::pipe_open_mode::first_pipe_instance, 0,
        platform::pipe_unlimited_instances, 0, 0, 0);
    if (!squatter) co_return "no squatter";
    auto clash = co_await start_proxy_auth_pipe(std::nullopt, proxy.url(), target, {});
    seen += clash ? " | clash made " + clash->path()
                  : " | " + std::string(kind_name(clash.error().kind()));
    auto next = co_await start_proxy_auth_pipe(std::nullopt, proxy.url(), target, {});
    if (!next) co_return seen + " | next failed: " + next.error().display();
    seen +=
        next->path() == prefix + std::to_string(n + 2) ? " | next n+2" : " | next " + next->path();
    co_return seen;
  }());
  EXPECT_EQ(got, "refused | TimedOut | PermissionDenied | next n+2");
  // The clash's tunnel was closed with it; the others went with their pipes.
  EXPECT_TRUE(wait_until(
      loop_, [&] { return proxy.open_connections() == 0; }, std::chrono::seconds(5)));
}

TEST_F(ScriptedProxyTest, AClientThatFinishedSendingStillGetsTheAnswer) {
  ScriptedProxy proxy(loop_.context(), {ScriptedProxy::Step::Collect});
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto pipe =
        co_await start_proxy_auth_pipe(std::nullopt, proxy.url(), url("https://example.test/"), {});
    if (!pipe) co_return "pipe failed: " + pipe.error().display();
    auto client = open_pipe_client(loop_.context(), pipe->path());
    if (!client) co_return "no client";
    auto [error, written] =
        co_await asio::async_write(*client, asio::buffer(std::string_view("question")), use);
    if (error) co_return "write failed";
    client->shutdown(PipeClient::shutdown_send, error);
    // The proxy answers only once it has seen the end, and the client sees the end after that.
    std::string answer;
    auto read_all = [&]() -> asio::awaitable<std::string> {
      auto [read_error, n] = co_await asio::async_read(*client, asio::dynamic_buffer(answer), use);
      co_return read_error == asio::error::eof ? answer : answer + "<" + read_error.message() + ">";
    };
    auto raced = co_await (read_all() || sleep_for(std::chrono::seconds(5)));
    co_return raced.index() == 0 ? std::get<0>(raced) : answer + "<no end>";
  }());
  EXPECT_EQ(got, "question and that was all");
}

TEST_F(ScriptedProxyTest, APipesHttpsProxyIsVerifiedWithTheRootOfTheSettings) {
  test_support::TestCa ca;
  ScriptedProxy proxy(loop_.context(), {ScriptedProxy::Step::Tunnel});
  TlsFront front(loop_.context(), ca.issue({"127.0.0.1"}), proxy.port());
  HttpClientSettings settings;
  settings.root_certificate =
      RootCertificate{*TransportCertificate::from_der(ca.certificate_der()),
                      std::make_shared<const std::string>(ca.certificate_pem())};
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto pipe = co_await start_proxy_auth_pipe(std::nullopt, front.url(),
                                               url("https://example.test/"), settings);
    if (!pipe) co_return "pipe failed: " + pipe.error().display();
    auto client = open_pipe_client(loop_.context(), pipe->path());
    if (!client) co_return "no client";
    std::string seen = co_await exchange(*client, "verified");
    auto untrusted =
        co_await start_proxy_auth_pipe(std::nullopt, front.url(), url("https://example.test/"), {});
    seen += untrusted ? " | trusted without the root" : " | refused without the root";
    co_return seen;
  }());
  EXPECT_EQ(got, "verified | refused without the root");
}

// An https proxy that answers the CONNECT and, once the tunnel's first bytes came, stops
// reading for a moment so that the client's writes back up, ends its own sending direction and
// then reads the rest to the end.
class HalfClosingTlsProxy {
 public:
  HalfClosingTlsProxy(asio::io_context& context, const test_support::IssuedCertificate& certificate)
      : ssl_(asio::ssl::context::tls_server),
        acceptor_(context, {asio::ip::address_v4::loopback(), 0}) {
    ssl_.use_certificate_chain(asio::buffer(certificate.certificate_pem));
    ssl_.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
    asio::co_spawn(context, serve(), asio::detached);
  }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // The tunnel's bytes once its end came, or how the reading failed.
  const std::optional<std::string>& received() const { return *received_; }

 private:
  asio::awaitable<void> serve() {
    auto [error, socket] = co_await acceptor_.async_accept(use);
    if (error) co_return;
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl_);
    std::tie(error) = co_await stream.async_handshake(asio::ssl::stream_base::server, use);
    if (error) co_return;
    std::string bytes;
    auto [read_error, n] =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(bytes), "\r\n\r\n", use);
    if (read_error) co_return;
    bytes.erase(0, n);
    co_await asio::async_write(
        stream, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")), use);
    std::array<char, 16384> buffer{};
    while (bytes.empty() && !read_error) {
      std::tie(read_error, n) = co_await stream.async_read_some(asio::buffer(buffer), use);
      bytes.append(buffer.data(), n);
    }
    co_await sleep_for(std::chrono::milliseconds(300));
    stream.next_layer().shutdown(tcp::socket::shutdown_send, error);
    while (!read_error) {
      std::tie(read_error, n) = co_await stream.async_read_some(asio::buffer(buffer), use);
      bytes.append(buffer.data(), n);
    }
    if (read_error != asio::error::eof && read_error != asio::ssl::error::stream_truncated) {
      bytes =
          "<read failed after " + std::to_string(bytes.size()) + ": " + read_error.message() + ">";
    }
    *received_ = std::move(bytes);
  }
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  std::shared_ptr<std::optional<std::string>> received_ =
      std::make_shared<std::optional<std::string>>();
};

// The proxy ends its side while the pipe's copy has a write to the proxy's TLS stream pending:
// the rest of the client's bytes must still reach the proxy once each, in order.
TEST_F(ScriptedProxyTest, AProxyEndingItsSideMidUploadStillGetsEveryByteOnceInOrder) {
  const utils::events::EventCapture capture;
  test_support::TestCa ca;
  HalfClosingTlsProxy proxy(loop_.context(), ca.issue({"127.0.0.1"}));
  HttpClientSettings settings;
  settings.root_certificate =
      RootCertificate{*TransportCertificate::from_der(ca.certificate_der()),
                      std::make_shared<const std::string>(ca.certificate_pem())};
  // Numbered 4-byte words: a repeated or reordered piece shows at its first word.
  constexpr std::uint32_t words = 4 * 1024 * 1024;
  std::string sent(std::size_t{words} * 4, '\0');
  for (std::uint32_t i = 0; i < words; ++i) std::memcpy(sent.data() + 4 * std::size_t{i}, &i, 4);
  const std::string outcome = loop_.run([&]() -> asio::awaitable<std::string> {
    auto pipe = co_await start_proxy_auth_pipe(std::nullopt, proxy.url(),
                                               url("https://example.test/"), settings);
    if (!pipe) co_return "pipe failed: " + pipe.error().display();
    auto client = open_pipe_client(loop_.context(), pipe->path());
    if (!client) co_return "no client";
    // Uneven pieces, so that writes and TLS records fall at ever other places.
    std::size_t at = 0;
    for (std::size_t piece = 1; at < sent.size(); piece = piece * 7 % 65521) {
      const std::size_t n = std::min(sent.size() - at, 1000 + piece);
      auto [error, written] =
          co_await asio::async_write(*client, asio::buffer(sent.data() + at, n), use);
      if (error) {
        std::string ended;
        for (const auto& event : pipe_events(capture)) {
          if (const auto* message = event.field("message")) ended += " | " + *message;
        }
        co_return "write failed: " + error.message() + ended;
      }
      at += n;
    }
    boost::system::error_code error;
    client->shutdown(PipeClient::shutdown_send, error);
    co_return "sent";
  }());
  ASSERT_TRUE(wait_until(
      loop_, [&] { return proxy.received().has_value(); }, std::chrono::seconds(30)))
      << outcome;
  EXPECT_EQ(outcome, "sent");
  const std::string& got = *proxy.received();
  ASSERT_EQ(got.size(), sent.size()) << got.substr(0, 200);
  const auto differs = std::mismatch(got.begin(), got.end(), sent.begin()).first;
  EXPECT_EQ(differs, got.end()) << "differs from byte " << (differs - got.begin());
}

TEST(WindowsProxyPipeTest, MoreClientsAtOnceThanBlockingThreadsAllGetThroughAProxyGivenByName) {
  // Each tunnel's CONNECT keeps a blocking thread until its relay has reached the proxy, and a
  // proxy given by name must be resolved for that: more tunnels at once than there are
  // blocking threads. In a child with a loop of its own, which ends even when they wait on
  // each other for good.
  test_support::TempDir runtime_dir;
  test_support::ScopedVariable runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
  constexpr int clients = 6;
  const int served = test_support::run_in_child_within(90, [] {
    Loop loop;
    ScriptedProxy proxy(loop.context(), {ScriptedProxy::Step::Tunnel});
    const std::string by_name = "http://localhost:" + std::to_string(proxy.port());
    struct Clients {
      std::vector<PipeClient> open;
      int served = 0;
      int answered = 0;
    };
    const auto state = std::make_shared<Clients>();
    std::optional<WindowsProxyPipe> pipe;
    const bool started = loop.run([&]() -> asio::awaitable<bool> {
      auto made =
          co_await start_proxy_auth_pipe(std::nullopt, by_name, url("https://example.test/"), {});
      if (made) pipe.emplace(std::move(*made));
      co_return made.has_value();
    }());
    if (!started) return 200;
    for (int i = 0; i < clients; ++i) {
      auto client = open_pipe_client(loop.context(), pipe->path());
      if (!client) return 201;
      state->open.push_back(std::move(*client));
    }
    for (int i = 0; i < clients; ++i) {
      asio::co_spawn(
          loop.context(),
          [](std::shared_ptr<Clients> state, int i) -> asio::awaitable<void> {
            const std::string text = "client " + std::to_string(i);
            const std::string got = co_await exchange(state->open[i], text);
            ++state->answered;
            if (got == text) ++state->served;
          }(state, i),
          asio::detached);
    }
    // Generous: only tunnels that wait on each other take this long.
    const bool all_answered = wait_until(
        loop, [&] { return state->answered == clients; }, std::chrono::seconds(60));
    // Tunnels that wait for good would keep the loop from ending as well.
    if (!all_answered) ::_exit(state->served);
    return state->served;
  });
  EXPECT_EQ(served, clients) << "clients served (200: no pipe, 201: no client, 255: no end)";
}

TEST(WindowsProxyPipeTest, ARuntimeThatGoesAwayLeavesTheNameToItsOtherInstances) {
  test_support::TempDir runtime_dir;
  test_support::ScopedVariable runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
  std::string path;
  std::optional<platform::NamedPipeInstance> other;
  {
    Loop loop;
    ScriptedProxy proxy(loop.context(), {ScriptedProxy::Step::Tunnel});
    std::string failure;
    auto pipe = loop.run([&]() -> asio::awaitable<std::optional<WindowsProxyPipe>> {
      auto started = co_await start_proxy_auth_pipe(std::nullopt, proxy.url(),
                                                    url("https://example.test/"), {});
      if (!started) {
        failure = started.error().display();
        co_return std::nullopt;
      }
      co_return std::move(*started);
    }());
    ASSERT_TRUE(pipe) << failure;
    path = pipe->path();
    // The accept loop waits for a client; a later instance of the name shares its listening.
    loop.run([]() -> asio::awaitable<bool> {
      co_await sleep_for(std::chrono::milliseconds(20));
      co_return true;
    }());
    auto later = platform::create_named_pipe(
        wide(path), platform::pipe_open_mode::access_duplex | platform::pipe_open_mode::overlapped,
        0, platform::pipe_unlimited_instances, 65536, 65536, 0);
    ASSERT_TRUE(later);
    other = std::move(*later);
    // The pipe goes, then the runtime with the accept loop still waiting in it.
  }
  auto client = platform::open_named_pipe(wide(path));
  ASSERT_TRUE(client) << "error " << client.error().code;
  const auto connected = platform::connect_named_pipe(*other);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(*connected);
}

// An https proxy that answers the CONNECT and, once bytes came through the tunnel, sends bytes
// that are no TLS record.
class GarblingTlsProxy {
 public:
  GarblingTlsProxy(asio::io_context& context, const test_support::IssuedCertificate& certificate)
      : ssl_(asio::ssl::context::tls_server),
        acceptor_(context, {asio::ip::address_v4::loopback(), 0}) {
    ssl_.use_certificate_chain(asio::buffer(certificate.certificate_pem));
    ssl_.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
    asio::co_spawn(context, serve(), asio::detached);
  }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(use);
      if (error) co_return;
      asio::co_spawn(acceptor_.get_executor(), answer(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> answer(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl_);
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use);
    if (error) co_return;
    std::string head;
    auto [read_error, n] =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", use);
    if (read_error) co_return;
    co_await asio::async_write(
        stream, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")), use);
    std::array<char, 1024> buffer{};
    std::tie(read_error, n) = co_await stream.async_read_some(asio::buffer(buffer), use);
    if (read_error) co_return;
    co_await asio::async_write(stream.next_layer(),
                               asio::buffer(std::string_view("this is no TLS record\r\n")), use);
    while (!read_error) {
      std::tie(read_error, n) =
          co_await stream.next_layer().async_read_some(asio::buffer(buffer), use);
    }
  }
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
};

TEST_F(ScriptedProxyTest, ATlsFailureOnAPipesTunnelIsReportedAsTheTlsLibrarysError) {
  const utils::events::EventCapture capture;
  test_support::TestCa ca;
  GarblingTlsProxy proxy(loop_.context(), ca.issue({"127.0.0.1"}));
  HttpClientSettings settings;
  settings.root_certificate =
      RootCertificate{*TransportCertificate::from_der(ca.certificate_der()),
                      std::make_shared<const std::string>(ca.certificate_pem())};
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto pipe = co_await start_proxy_auth_pipe(std::nullopt, proxy.url(),
                                               url("https://example.test/"), settings);
    if (!pipe) co_return "pipe failed: " + pipe.error().display();
    auto client = open_pipe_client(loop_.context(), pipe->path());
    if (!client) co_return "no client";
    co_return co_await exchange(*client, "hello");
  }());
  EXPECT_EQ(got, "<end>");
  EXPECT_TRUE(wait_until(
      loop_, [&] { return !pipe_events(capture).empty(); }, std::chrono::seconds(5)));
  const auto events = pipe_events(capture);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(events[0].field("kind"), nullptr);
  EXPECT_EQ(*events[0].field("kind"), "Other");
  ASSERT_NE(events[0].field("message"), nullptr);
  // The TLS library's own words, not a system error that happens to have the same number.
  EXPECT_EQ(events[0].field("message")->find("os error"), std::string::npos)
      << *events[0].field("message");
}

}  // namespace
}  // namespace http_client
