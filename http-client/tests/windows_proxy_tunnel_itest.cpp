// The Windows-authentication tunnel, its pipe and the transport's pipe connector against the
// local CONNECT proxy with its NTLM side and the local HTTPS origin: the forms that run on
// both builds (the Windows one under Wine).
#include <curl/curl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
// after winsock2.h, as Asio wants it
#include <windows.h>
// after windows.h, which they need
#include <iphlpapi.h>
#else
#include <fstream>
#include <sstream>
#endif

#include <array>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include "platform/pipe_stream.hpp"
#include "test-support/connect_proxy.hpp"
#include "test-support/https_origin.hpp"
#include "test-support/proxy_settings.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_pki.hpp"
#include "test-support/wine.hpp"

namespace http_client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use = asio::as_tuple(asio::use_awaitable);
using test_support::ConnectProxy;
using test_support::HttpsOrigin;
using test_support::OriginReply;
using test_support::OriginRequest;
using testing::EchoServer;
using testing::Loop;
using testing::sleep_for;
using testing::TlsFront;

utils::url::Url url(const std::string& text) {
  return *utils::url::parse(text);
}

const std::string download_base = "https://" KIV_DOWNLOAD_HOST;

// The user name the proxy should find in the NTLM authenticate message: on Windows the logon
// of the user the program runs as (the system's security support provider answers); on Linux
// empty (libcurl's own NTLM with an empty user name stands in for a logon Linux does not have).
std::string expected_logon_user() {
#ifdef _WIN32
  wchar_t name[257] = {};
  DWORD size = 257;
  if (!::GetUserNameW(name, &size)) return "<no user name>";
  std::string text;
  for (const wchar_t* c = name; *c != 0; ++c) text.push_back(static_cast<char>(*c));
  return text;
#else
  return "";
#endif
}

// Why the system's NTLM cannot answer for the user here, if it cannot: Wine's NTLM takes the
// logged-on user's credentials from winbindd's cache (a machine in a domain); Samba's
// ntlm_auth alone asks for the password, and the authentication fails.
std::optional<std::string> why_user_ntlm_cannot_run() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (test_support::running_under_wine() && (info->features & CURL_VERSION_SSPI) != 0) {
    return "Wine's NTLM has no logon of the user without winbindd's cached credentials of a "
           "domain member (ntlm_auth asks for the password)";
  }
  return std::nullopt;
}

// The loopback ports this process listens on.
std::set<std::uint16_t> listening_loopback_ports() {
  std::set<std::uint16_t> ports;
#ifdef _WIN32
  ULONG size = 0;
  ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  std::vector<char> buffer(size);
  auto* table = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  if (::GetExtendedTcpTable(table, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) !=
      NO_ERROR) {
    return ports;
  }
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row.dwOwningPid == ::GetCurrentProcessId() && row.dwLocalAddr == htonl(INADDR_LOOPBACK)) {
      ports.insert(ntohs(static_cast<u_short>(row.dwLocalPort)));
    }
  }
#else
  // The kernel's table, held against the sockets among the process's own descriptors.
  std::set<std::string> own;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) own.insert(target.substr(8, target.size() - 9));
  }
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
#endif
  return ports;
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

// Runs the loop until `done` holds; false when it still does not after `limit` (a bound on a
// wait that should end at once, so that a fault shows as a failure rather than a hang).
template <class Done>
bool settles(Loop& loop, Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return loop.run([&]() -> asio::awaitable<bool> {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) co_return false;
      co_await sleep_for(std::chrono::milliseconds(20));
    }
    co_return true;
  }());
}

class AuthenticatingProxyTest : public ::testing::Test {
 protected:
  test_support::TestCa ca_;
  HttpsOrigin origin_{ca_, [](const OriginRequest& request) {
                        return OriginReply::text(200, "hello " + request.target);
                      }};
  ConnectProxy proxy_{origin_.port()};
#ifndef _WIN32
  test_support::TempDir runtime_dir_;
  test_support::ScopedVariable runtime_{"XDG_RUNTIME_DIR", runtime_dir_.path().string()};
#endif
  Loop loop_;
};

// Two requests at once through the pipe: two connections, each served by a tunnel of its own.
asio::awaitable<std::string> two_requests_through_a_pipe(const test_support::TestCa& ca,
                                                         const ConnectProxy& proxy) {
  auto pipe = co_await start_proxy_auth_pipe(std::nullopt, proxy.url(), url(download_base + "/a"),
                                             HttpClientSettings{});
  if (!pipe) co_return "pipe failed: " + pipe.error().display();
  auto client = client_over_pipe(ca, pipe->path());
  auto both =
      co_await (get_text(client, download_base + "/a") && get_text(client, download_base + "/b"));
  co_return std::get<0>(both) + "|" + std::get<1>(both);
}

TEST_F(AuthenticatingProxyTest, RequestsThroughThePipeEachConnectionWithItsOwnTunnel) {
  EXPECT_EQ(loop_.run(two_requests_through_a_pipe(ca_, proxy_)), "200 hello /a|200 hello /b");
  EXPECT_EQ(origin_.connections(), 2u);
  EXPECT_EQ(proxy_.connect_targets(),
            std::vector<std::string>(2, std::string(KIV_DOWNLOAD_HOST) + ":443"));
}

// What reached the proxy is the user's own logon, never an anonymous one with an empty user
// name and a made-up workstation; each tunnel authenticates on its own.
TEST_F(AuthenticatingProxyTest, EachTunnelAuthenticatesWithTheLogonOfTheUser) {
  if (auto why = why_user_ntlm_cannot_run()) GTEST_SKIP() << *why;
  proxy_.set_answer(ConnectProxy::Answer::Ntlm);
  EXPECT_EQ(loop_.run(two_requests_through_a_pipe(ca_, proxy_)), "200 hello /a|200 hello /b");
  const auto logons = proxy_.ntlm_logons();
  ASSERT_EQ(logons.size(), 2u);
  for (const auto& logon : logons) {
    EXPECT_EQ(logon.user, expected_logon_user());
#ifdef _WIN32
    EXPECT_NE(logon.workstation, "WORKSTATION");
#endif
  }
}

// Writes `text` to a pipe client and reads as many bytes back; "<end>" marks an early end.
asio::awaitable<std::string> exchange(platform::PipeStream& client, std::string text) {
  std::size_t written = 0;
  while (written < text.size()) {
    auto [error, n] = co_await client.write_some(std::as_bytes(std::span(text)).subspan(written));
    if (error) co_return "<write failed: " + error.message() + ">";
    written += n;
  }
  std::string got;
  std::array<std::byte, 256> buffer{};
  while (got.size() < text.size()) {
    auto [error, n] = co_await client.read_some(buffer);
    if (error) co_return got + "<end>";
    got.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  co_return got;
}

TEST_F(AuthenticatingProxyTest, ConnectionsFromOthersToTheTunnelsListenerAreClosedAtOnce) {
  if (test_support::running_under_wine()) {
    GTEST_SKIP() << "Wine's TCP table names no owning process (0 for every listener), so the "
                    "tunnel's listener cannot be told from other programs' here";
  }
  proxy_.set_answer(ConnectProxy::Answer::Hold);
  const auto before = listening_loopback_ports();
  const auto outcome = loop_.run([&]() -> asio::awaitable<std::string> {
    const auto executor = co_await asio::this_coro::executor;
    auto stranger = [&]() -> asio::awaitable<std::string> {
      // The tunnel's listener, once libcurl's connection has reached the proxy.
      while (proxy_.connects() == 0) co_await sleep_for(std::chrono::milliseconds(10));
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
      co_return (dropped ? std::string("dropped") : std::string("answered")) + ", CONNECTs " +
          std::to_string(proxy_.connects());
    };
    auto raced = co_await (
        stranger() || open_authenticated_tunnel(proxy_.url(), url(download_base + "/"), nullptr));
    if (raced.index() == 1) co_return "the tunnel ended first";
    co_return std::get<0>(raced);
  }());
  EXPECT_EQ(outcome, "dropped, CONNECTs 1");
}

// libcurl reads what follows the proxy's 200 in the same segment; those bytes come first,
// then the proxy connection that the relay handed over.
TEST_F(AuthenticatingProxyTest, BytesBehindTheConnectAnswerComeFirst) {
  EchoServer echo(loop_.context());
  proxy_.map("echo.test:443", echo.port());
  proxy_.set_greeting("greeting behind the answer|");
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto tunnel =
        co_await open_authenticated_tunnel(proxy_.url(), url("https://echo.test/"), nullptr);
    if (!tunnel) co_return tunnel.error().display();
    // Sent and ended at once: the echo ends its side once it has the end, so everything the
    // tunnel carries is read to its end, whatever came through.
    const std::string text = "echoed";
    auto written = co_await tunnel->write_some(std::as_bytes(std::span(text)));
    if (!written || *written != text.size()) co_return "<write failed>";
    if (!co_await tunnel->shutdown()) co_return "<shutdown failed>";
    std::string seen;
    std::array<std::byte, 64> buffer{};
    for (;;) {
      auto n = co_await tunnel->read_some(buffer);
      if (!n) co_return seen + "<read failed>";
      if (*n == 0) break;
      seen.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    co_return seen;
  }());
  EXPECT_EQ(got, "greeting behind the answer|echoed");
}

TEST_F(AuthenticatingProxyTest, AnHttpsProxyIsReachedOverTlsVerifiedAgainstTheGivenRoots) {
  EchoServer echo(loop_.context());
  proxy_.map("echo.test:443", echo.port());
  TlsFront front(loop_.context(), ca_.issue({"127.0.0.1"}), proxy_.port());
  HttpClientSettings settings;
  settings.root_certificate =
      RootCertificate{*TransportCertificate::from_der(ca_.certificate_der()),
                      std::make_shared<const std::string>(ca_.certificate_pem())};
  auto tls = build_explicit_tls_config(settings);
  ASSERT_TRUE(tls && *tls);
  const auto open = [&](SharedTlsClientConfig config) {
    return loop_.run([&]() -> asio::awaitable<std::string> {
      auto tunnel = co_await open_authenticated_tunnel(front.url(), url("https://echo.test/"),
                                                       std::move(config));
      if (!tunnel) co_return std::string(kind_name(tunnel.error().kind())) + " failure";
      std::string got(8, '\0');
      const std::string text = "over tls";
      auto written = co_await tunnel->write_some(std::as_bytes(std::span(text)));
      if (!written || *written != text.size()) co_return "<write failed>";
      std::size_t read = 0;
      while (read < got.size()) {
        auto n = co_await tunnel->read_some(std::as_writable_bytes(std::span(got)).subspan(read));
        if (!n || *n == 0) co_return got.substr(0, read) + "<end>";
        read += *n;
      }
      co_return got;
    }());
  };
  EXPECT_EQ(open(**tls), "over tls");
  const int handshakes = front.handshakes();
  EXPECT_GE(handshakes, 1);
  // Without the test root the proxy's certificate is not trusted: no tunnel, and no handshake
  // that the front would count.
  EXPECT_EQ(open(nullptr), "Other failure");
  EXPECT_EQ(front.handshakes(), handshakes);
}

TEST_F(AuthenticatingProxyTest, DroppingThePipeWhileAClientIsServedLeavesThatCopyRunning) {
  EchoServer echo(loop_.context());
  proxy_.map("echo.test:443", echo.port());
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto pipe = co_await start_proxy_auth_pipe(std::nullopt, proxy_.url(),
                                               url("https://echo.test/"), HttpClientSettings{});
    if (!pipe) co_return "pipe failed: " + pipe.error().display();
    const std::u16string path(pipe->path().begin(), pipe->path().end());
    const auto executor = co_await asio::this_coro::executor;
    auto client = platform::PipeStream::open_client(executor, path);
    if (!client) co_return "no client: " + platform::describe(client.error());
    std::string seen = co_await exchange(*client, "before the drop");
    { WindowsProxyPipe dropped = std::move(*pipe); }
    co_await sleep_for(std::chrono::milliseconds(50));
    auto again = platform::PipeStream::open_client(executor, path);
    seen += again ? " | a new client got in" : " | refused " + std::to_string(again.error().code);
    seen += " | " + co_await exchange(*client, "after the drop");
    co_return seen;
  }());
#ifdef _WIN32
  // The served instance keeps the name; with no listening instance every one is busy.
  EXPECT_EQ(got, "before the drop | refused 231 | after the drop");
#else
  EXPECT_EQ(got, "before the drop | refused 2 | after the drop");
#endif
  EXPECT_EQ(echo.connections(), 1);
}

// More clients at once than the runtime has blocking threads, through a proxy given by name:
// each tunnel's CONNECT holds a blocking thread until its relay answers, so no relay may need
// one to reach the proxy.
TEST_F(AuthenticatingProxyTest, ManyClientsAtOnceThroughAProxyGivenByNameAreEachServed) {
  constexpr int clients = 6;
  EchoServer echo(loop_.context());
  proxy_.map("echo.test:443", echo.port());
  const std::string proxy_url = "http://localhost:" + std::to_string(proxy_.port());
  const std::string got = loop_.run([&]() -> asio::awaitable<std::string> {
    auto pipe = co_await start_proxy_auth_pipe(std::nullopt, proxy_url, url("https://echo.test/"),
                                               HttpClientSettings{});
    if (!pipe) co_return "pipe failed: " + pipe.error().display();
    const std::u16string path(pipe->path().begin(), pipe->path().end());
    const auto executor = co_await asio::this_coro::executor;
    // Each open takes the listening instance; the next exists once the loop has turned.
    std::vector<platform::PipeStream> opened;
    for (int turn = 0; opened.size() < clients && turn < 5000; ++turn) {
      auto client = platform::PipeStream::open_client(executor, path);
      if (client) {
        opened.push_back(std::move(*client));
      } else if (client.error().code != 231 && client.error().code != 2) {
        co_return "open failed: " + platform::describe(client.error());
      } else {
        co_await sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (opened.size() < clients) co_return "only " + std::to_string(opened.size()) + " opened";
    // All of them talk at once.
    std::vector<std::string> answers(clients);
    auto talk = [&](int i) -> asio::awaitable<void> {
      answers[i] = co_await exchange(opened[i], "client " + std::to_string(i));
    };
    auto first = talk(0) && talk(1) && talk(2);
    auto second = talk(3) && talk(4) && talk(5);
    co_await (std::move(first) && std::move(second));
    std::string seen;
    for (const auto& answer : answers) seen += answer + ";";
    co_return seen;
  }());
  EXPECT_EQ(got, "client 0;client 1;client 2;client 3;client 4;client 5;");
  EXPECT_EQ(echo.connections(), clients);
}

TEST_F(AuthenticatingProxyTest, DroppingTheTunnelAtEachPendingPointLeavesNoProxyConnection) {
  struct Row {
    const char* name;
    ConnectProxy::Answer answer;
    // The drop comes once the proxy holds the CONNECT, or the authenticate message.
    bool (*holding)(const ConnectProxy&);
  };
  const Row rows[] = {
      {"before the proxy answers the CONNECT", ConnectProxy::Answer::Hold,
       [](const ConnectProxy& proxy) { return proxy.connects() >= 1; }},
      {"between the legs of the authentication", ConnectProxy::Answer::NtlmThenHold,
       [](const ConnectProxy& proxy) { return !proxy.ntlm_logons().empty(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.answer == ConnectProxy::Answer::NtlmThenHold) {
      if (auto why = why_user_ntlm_cannot_run()) {
        std::cout << "row skipped: " << *why << "\n";
        continue;
      }
    }
    ConnectProxy proxy(origin_.port());
    proxy.set_answer(row.answer);
    const std::string outcome = loop_.run([&]() -> asio::awaitable<std::string> {
      auto drop = [&]() -> asio::awaitable<std::string> {
        while (!row.holding(proxy)) co_await sleep_for(std::chrono::milliseconds(5));
        co_await sleep_for(std::chrono::milliseconds(50));
        co_return "dropped";
      };
      auto opening = open_authenticated_tunnel(proxy.url(), url(download_base + "/"), nullptr);
      auto raced = co_await (drop() || std::move(opening));
      if (raced.index() == 0) co_return std::get<0>(raced);
      const auto& tunnel = std::get<1>(raced);
      co_return "the tunnel ended first: " +
          (tunnel ? std::string("opened") : tunnel.error().display());
    }());
    EXPECT_EQ(outcome, "dropped");
    // The relay's connection to the proxy goes with the tunnel.
    EXPECT_TRUE(settles(loop_, [&] { return proxy.open_connections() == 0; }));
  }
}

// A route-aware pool whose route is the user's system proxy, trusting the test CA.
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

// "<status> <body>" of a GET of a download path of its own (so that the process-wide proxy
// cache holds no answer of another test for it), or the failure's class and text.
asio::awaitable<std::string> execute_text(std::shared_ptr<RouteAwareClientPool> pool,
                                          std::string name) {
  const std::string target = download_base + "/legal/" + name + "/en/kiv-code-license.txt";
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

TEST_F(AuthenticatingProxyTest, RouteAwareRequestsRetryThroughTheTunnelEachWithItsOwnPipe) {
  test_support::ScopedProxySettings settings(
      {.use_proxy = true, .proxy = "127.0.0.1:" + std::to_string(proxy_.port())});
  const auto pool = routed_pool(ca_);
  // The transport's own CONNECT is refused; the tunnel's is let through.
  proxy_.refuse_next(1);
  EXPECT_EQ(loop_.run(execute_text(pool, "retry-first")),
            "200 hello /legal/retry-first/en/kiv-code-license.txt");
  // The pipe's client is never cached: the next request meets the refusal again.
  proxy_.refuse_next(1);
  EXPECT_EQ(loop_.run(execute_text(pool, "retry-second")),
            "200 hello /legal/retry-second/en/kiv-code-license.txt");
  EXPECT_EQ(proxy_.connects(), 4u);
  EXPECT_EQ(origin_.connections(), 2u);
}

TEST_F(AuthenticatingProxyTest, ARefusedTunnelKeepsTheFirstFailureAndAStalledOneTimesOut) {
  struct Row {
    const char* name;
    ConnectProxy::Answer answer;
    std::optional<std::chrono::milliseconds> connect_timeout;
    const char* outcome;  // the start of the request's outcome
  };
  const Row rows[] = {
      // libcurl's CONNECT is refused too: the tunnel fails, the first failure stays.
      {"refused", ConnectProxy::Answer::ProxyAuthRequired, std::nullopt, "ProxyAuthRequired: "},
      // The tunnel's CONNECT is never answered: the connect time limit ends it.
      {"stalled", ConnectProxy::Answer::Hold, std::chrono::milliseconds(300), "Timeout: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectProxy proxy(origin_.port());
    proxy.set_answer(row.answer);
    proxy.refuse_next(1);
    test_support::ScopedProxySettings settings(
        {.use_proxy = true, .proxy = "127.0.0.1:" + std::to_string(proxy.port())});
    const std::string got = loop_.run(
        execute_text(routed_pool(ca_, row.connect_timeout), std::string("tunnel-") + row.name));
    EXPECT_TRUE(got.starts_with(row.outcome)) << got;
    EXPECT_EQ(proxy.connects(), 2u);
    EXPECT_EQ(origin_.connections(), 0u);
  }
}

}  // namespace
}  // namespace http_client
