// What the client offers real TLS servers: the ClientHello as `openssl s_server -trace` prints
// it, for the origin's and an https proxy's context; HTTP/2 through ALPN against nghttpd.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "http-client/tests/loop.hpp"
#include "http-client/tls_client_config.hpp"
#include "http-client/transport.hpp"
#include "test-support/files.hpp"
#include "test-support/loopback_ports.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/server_program.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_pki.hpp"

namespace http_client {
namespace {

namespace asio = boost::asio;
using test_support::ScopedVariable;
using test_support::ServerProgram;

// The profile's suites, groups and signature schemes as TLS codes, in order; OpenSSL 3.0
// cannot offer X25519MLKEM768 and ML-DSA.
const std::vector<unsigned> profile_suites{0x1302, 0x1301, 0x1303, 0xc02c, 0xc02b,
                                           0xcca9, 0xc030, 0xc02f, 0xcca8};
const std::vector<unsigned> profile_groups{0x001d, 0x0017, 0x0018};
const std::vector<unsigned> profile_schemes{0x0503, 0x0403, 0x0603, 0x0807, 0x0806,
                                            0x0805, 0x0804, 0x0601, 0x0501, 0x0401};

struct TracedHello {
  std::vector<unsigned> suites;
  std::vector<unsigned> groups;
  std::vector<unsigned> schemes;
  std::vector<std::string> protocols;  // ALPN
};

// The first ClientHello of a `-trace` log.
TracedHello first_client_hello(const std::string& trace) {
  TracedHello hello;
  std::istringstream lines(trace.substr(std::min(trace.find("ClientHello"), trace.size())));
  enum class In { None, Suites, Groups, Schemes, Alpn } in = In::None;
  const std::regex suite(R"(\{0x([0-9A-Fa-f]{2}), 0x([0-9A-Fa-f]{2})\})");
  const std::regex number(R"(\((0x[0-9A-Fa-f]+|[0-9]+)\)\s*$)");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ServerHello") != std::string::npos ||
        line.find("Sent Record") != std::string::npos) {
      break;
    }
    if (line.find("cipher_suites (len=") != std::string::npos) {
      in = In::Suites;
      continue;
    }
    if (line.find("extension_type=") != std::string::npos ||
        line.find("compression_methods") != std::string::npos) {
      in = line.find("=supported_groups(") != std::string::npos       ? In::Groups
           : line.find("=signature_algorithms(") != std::string::npos ? In::Schemes
           : line.find("=application_layer_protocol_negotiation(") != std::string::npos ? In::Alpn
                                                                                        : In::None;
      continue;
    }
    switch (in) {
      case In::Suites:
        if (std::regex_search(line, match, suite)) {
          hello.suites.push_back(std::stoul(match[1].str() + match[2].str(), nullptr, 16));
        }
        break;
      case In::Groups:
      case In::Schemes:
        if (std::regex_search(line, match, number)) {
          (in == In::Groups ? hello.groups : hello.schemes)
              .push_back(std::stoul(match[1].str(), nullptr, 0));
        }
        break;
      case In::Alpn: {
        const auto start = line.find_first_not_of(' ');
        if (start != std::string::npos) hello.protocols.push_back(line.substr(start));
        break;
      }
      case In::None:
        break;
    }
  }
  std::erase(hello.suites, 0x00ffu);  // the renegotiation signal is no suite
  return hello;
}

class TlsPeer : public ::testing::Test {
 protected:
  TlsPeer() {
    const auto issued = ca_.issue(test_support::origin_names());
    test_support::write_file(cert_, issued.certificate_pem);
    test_support::write_file(key_, issued.key_pem);
  }

  std::shared_ptr<TransportClient> client(std::optional<std::string> proxy = std::nullopt) {
    TransportBuilder builder;
    builder.builtin_roots(false);
    builder.add_root_certificate(*TransportCertificate::from_der(ca_.certificate_der()));
    if (proxy) {
      builder.proxy(*TransportProxy::parse(*proxy));
    } else {
      builder.no_proxy();
    }
    return *std::move(builder).build();
  }

  struct Answer {
    std::optional<TransportError> error;
    int status = 0;
    HttpVersion version = HttpVersion::Http11;
    std::string body;
  };

  Answer get(const std::shared_ptr<TransportClient>& transport, const std::string& url,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return loop_.run([](std::shared_ptr<TransportClient> transport, std::string url,
                        std::chrono::milliseconds limit) -> asio::awaitable<Answer> {
      auto request = *TransportRequest::make("GET", *utils::url::parse(url));
      request.timeout = limit;
      Answer answer;
      auto response = co_await transport->execute(std::move(request));
      if (!response) {
        answer.error = response.error();
        co_return answer;
      }
      answer.status = response->status;
      answer.version = response->version;
      for (;;) {
        auto frame = co_await response->body.next_frame();
        if (!frame) {
          answer.error = frame.error();
          break;
        }
        if (!*frame) break;
        if (const auto* data = std::get_if<std::string>(&(*frame)->content)) answer.body += *data;
      }
      co_return answer;
    }(transport, url, limit));
  }

  // `openssl s_server -trace` answering one connection; its port, or 0.
  std::uint16_t start_s_server(std::unique_ptr<ServerProgram>& server) {
    auto started = ServerProgram::start(
        "/usr/bin/openssl", {"s_server", "-accept", "127.0.0.1:0", "-cert", cert_.string(), "-key",
                             key_.string(), "-trace", "-naccept", "1", "-www"});
    if (!started) return 0;
    server = std::move(*started);
    if (!server->wait_for_output("ACCEPT 127.0.0.1:")) return 0;
    std::smatch match;
    const std::string output = server->output();
    if (!std::regex_search(output, match, std::regex(R"(ACCEPT 127\.0\.0\.1:([0-9]+))"))) return 0;
    return static_cast<std::uint16_t>(std::stoul(match[1]));
  }

  struct Handshake {
    bool done = false;
    long verify_result = 0;
  };

  // One TLS connection with `config` to s_server, the host name "localhost" verified.
  static Handshake handshake(const TlsClientConfig& config, std::uint16_t port) {
    BIO* bio = BIO_new_ssl_connect(config.native());
    SSL* ssl = nullptr;
    BIO_get_ssl(bio, &ssl);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    BIO_set_conn_hostname(bio, ("127.0.0.1:" + std::to_string(port)).c_str());
    Handshake result;
    result.done = BIO_do_handshake(bio) == 1;
    result.verify_result = SSL_get_verify_result(ssl);
    BIO_free_all(bio);
    return result;
  }

  // A handshake against a fresh s_server.
  Handshake handshake(const TlsClientConfig& config) {
    std::unique_ptr<ServerProgram> server;
    const std::uint16_t port = start_s_server(server);
    EXPECT_NE(port, 0) << (server ? server->output() : "s_server did not start");
    if (port == 0) return {};
    return handshake(config, port);
  }

  std::filesystem::path pem_file(const std::string& name, const std::string& text) {
    const auto path = dir_.path() / name;
    test_support::write_file(path, text);
    return path;
  }

  testing::Loop loop_;
  test_support::TestCa ca_;
  test_support::TempDir dir_;
  std::filesystem::path cert_ = dir_.path() / "server.pem";
  std::filesystem::path key_ = dir_.path() / "server.key";
};

TEST_F(TlsPeer, EveryTlsContextOffersTheProviderProfileInOrder) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no openssl command";
  // The origin's context, and the context of TLS to an https proxy (which s_server stands in
  // for: the first bytes to it are the ClientHello either way).
  for (const bool to_proxy : {false, true}) {
    SCOPED_TRACE(to_proxy ? "https proxy" : "origin");
    std::unique_ptr<ServerProgram> server;
    const std::uint16_t port = start_s_server(server);
    ASSERT_NE(port, 0) << (server ? server->output() : "s_server did not start");
    const std::string at = "https://127.0.0.1:" + std::to_string(port);
    const Answer answer = to_proxy
                              ? get(client(at), "https://localhost:9/", std::chrono::seconds(1))
                              : get(client(), at + "/");
    if (!to_proxy) {
      ASSERT_FALSE(answer.error) << answer.error->debug();
      EXPECT_EQ(answer.status, 200);
    }
    ASSERT_TRUE(server->wait_for_output("ClientHello")) << server->output();
    ASSERT_TRUE(server->wait_for_output("ServerHello")) << server->output();
    const TracedHello hello = first_client_hello(server->output());
    EXPECT_EQ(hello.suites, profile_suites) << server->output();
    EXPECT_EQ(hello.groups, profile_groups);
    EXPECT_EQ(hello.schemes, profile_schemes);
    if (!to_proxy) {
      EXPECT_EQ(hello.protocols, (std::vector<std::string>{"h2", "http/1.1"}));
    }
  }
}

TEST_F(TlsPeer, TlsLibraryConfigsOfferTheProfileAndTrustTheEnvironmentsRoots) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no openssl command";
  test_support::TestCa other("Other Root");
  const auto ours = pem_file("ours.pem", ca_.certificate_pem());
  const auto theirs = pem_file("theirs.pem", other.certificate_pem());
  const auto empty_dir = dir_.path() / "no-roots";
  std::filesystem::create_directory(empty_dir);
  ScopedVariable dir("SSL_CERT_DIR", empty_dir.string());
  ScopedVariable kiv("KIV_CODE_CA_CERTIFICATE", nullptr);

  {
    // The system roots are the file SSL_CERT_FILE names.
    ScopedVariable file("SSL_CERT_FILE", ours.string());
    auto config = proxy_tls_config();
    ASSERT_TRUE(config.has_value()) << config.error().display();
    std::unique_ptr<ServerProgram> server;
    const std::uint16_t port = start_s_server(server);
    ASSERT_NE(port, 0) << (server ? server->output() : "s_server did not start");
    const Handshake done = handshake(**config, port);
    EXPECT_TRUE(done.done);
    EXPECT_EQ(done.verify_result, X509_V_OK);
    ASSERT_TRUE(server->wait_for_output("ServerHello")) << server->output();
    const TracedHello hello = first_client_hello(server->output());
    EXPECT_EQ(hello.suites, profile_suites);
    EXPECT_EQ(hello.groups, profile_groups);
    EXPECT_EQ(hello.schemes, profile_schemes);
  }
  {
    ScopedVariable file("SSL_CERT_FILE", theirs.string());
    auto config = proxy_tls_config();
    ASSERT_TRUE(config.has_value()) << config.error().display();
    const Handshake refused = handshake(**config);
    EXPECT_FALSE(refused.done);
    EXPECT_EQ(refused.verify_result, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    // The bundle of KIV_CODE_CA_CERTIFICATE joins the system roots.
    ScopedVariable bundle("KIV_CODE_CA_CERTIFICATE", ours.string());
    auto joined = proxy_tls_config();
    ASSERT_TRUE(joined.has_value()) << joined.error().display();
    EXPECT_TRUE(handshake(**joined).done);
  }
}

TEST_F(TlsPeer, ExplicitConfigTrustsOnlyTheSettingsRootAndUsesTheLastKey) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no openssl command";
  test_support::TestCa other("Other Root");
  EXPECT_FALSE(build_explicit_tls_config(HttpClientSettings{}).value().has_value());

  auto with_root = [](const test_support::TestCa& root) {
    HttpClientSettings settings;
    settings.root_certificate =
        RootCertificate{*TransportCertificate::from_pem(root.certificate_pem()),
                        std::make_shared<const std::string>(root.certificate_pem())};
    return settings;
  };
  // The environment's roots play no part once the settings name a root.
  ScopedVariable file("SSL_CERT_FILE", pem_file("theirs.pem", other.certificate_pem()).string());
  ScopedVariable kiv("KIV_CODE_CA_CERTIFICATE",
                     pem_file("also-theirs.pem", other.certificate_pem()).string());
  auto trusting_ours = build_explicit_tls_config(with_root(ca_));
  ASSERT_TRUE(trusting_ours.has_value()) << trusting_ours.error().display();
  EXPECT_TRUE(handshake(***trusting_ours).done);
  auto trusting_theirs = build_explicit_tls_config(with_root(other));
  ASSERT_TRUE(trusting_theirs.has_value()) << trusting_theirs.error().display();
  EXPECT_FALSE(handshake(***trusting_theirs).done);

  // A client identity: the certificates in order, the last private key of the text.
  const auto first = ca_.issue({"client-one"});
  const auto second = ca_.issue({"client-two"});
  auto with_identity = [&](std::string pem) {
    HttpClientSettings settings = with_root(ca_);
    ClientIdentity identity;
    identity.pem = std::make_shared<const std::string>(std::move(pem));
    settings.client_identity = std::move(identity);
    return build_explicit_tls_config(settings);
  };
  auto last_key_matches = with_identity(first.certificate_pem + second.key_pem + first.key_pem);
  ASSERT_TRUE(last_key_matches.has_value()) << last_key_matches.error().display();
  EXPECT_NE(SSL_CTX_get0_certificate((**last_key_matches)->native()), nullptr);
  auto first_key_matches = with_identity(first.certificate_pem + first.key_pem + second.key_pem);
  ASSERT_FALSE(first_key_matches.has_value());
  EXPECT_EQ(first_key_matches.error().kind(), IoErrorKind::Other);
  auto no_key = with_identity(first.certificate_pem);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(no_key.error().display(), "missing private key");
  auto broken = with_identity(first.certificate_pem + "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), IoErrorKind::Other);
}

TEST_F(TlsPeer, SpeaksHttp2WhenTheServerChoosesItThroughAlpn) {
  const std::filesystem::path nghttpd = "/usr/sbin/nghttpd";
  if (!std::filesystem::exists(nghttpd)) GTEST_SKIP() << "nghttpd (nghttp2-server) is missing";
  const auto docs = dir_.path() / "docs";
  std::filesystem::create_directory(docs);
  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  test_support::write_file(docs / "small.txt", "over h2\n");
  test_support::write_file(docs / "large.bin", large);

  const std::uint16_t port = test_support::free_loopback_port();
  auto started =
      ServerProgram::start(nghttpd, {"--address=127.0.0.1", "-d", docs.string(),
                                     std::to_string(port), key_.string(), cert_.string()});
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE((*started)->wait_for_listening(port)) << (*started)->output();

  auto transport = client();
  const std::string at = "https://localhost:" + std::to_string(port);
  const Answer small = get(transport, at + "/small.txt");
  ASSERT_FALSE(small.error) << small.error->debug();
  EXPECT_EQ(small.version, HttpVersion::Http2);
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "over h2\n");
  // A body many flow-control windows long comes whole; a missing file is the server's 404.
  const Answer whole = get(transport, at + "/large.bin");
  ASSERT_FALSE(whole.error) << whole.error->debug();
  EXPECT_EQ(whole.version, HttpVersion::Http2);
  EXPECT_TRUE(whole.body == large) << whole.body.size() << " of " << large.size() << " bytes";
  const Answer missing = get(transport, at + "/missing");
  ASSERT_FALSE(missing.error) << missing.error->debug();
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
}  // namespace http_client
