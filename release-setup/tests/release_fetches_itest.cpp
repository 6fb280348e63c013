// The manifest and the legal texts fetched from the local origin through the CONNECT proxy.
#include "release-setup/release_fetches.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "http-client/route_aware_client_pool.hpp"
#include "test-support/connect_proxy.hpp"
#include "test-support/files.hpp"
#include "test-support/https_origin.hpp"
#include "test-support/one_loop.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_pki.hpp"
#include "utils/digest.hpp"

namespace release_setup {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::OriginReply;
using test_support::OriginRequest;

// The adjacent literals are joined at compile time, so the macro has to expand to a string
// literal. The URLs the tests fetch start with this value.
const std::string host = "https://" KIV_DOWNLOAD_HOST;
const std::string manifest_url = host + "/kiv-code/latest.json";

using test_support::run_on_loop;

// Hands the path back so that the fixture can write the CA file inside a member initializer,
// before the variable that names the file is set.
fs::path written(const fs::path& path, const std::string& text) {
  test_support::write_file(path, text);
  return path;
}

// Points the release client at the local origin through the environment alone: the CA file, the
// proxy URL and the profile directory are read from variables, so the tests call the same entry
// points as the program. A test registers replies with serve() and then runs a fetch through
// manifest() or documents().
class ReleaseFetches : public ::testing::Test {
 protected:
  // Members are built in the order of their declarations, not of this list, and the order carries
  // weight: the origin needs the CA, the proxy needs the origin's port, and each variable needs
  // the directory or proxy it names.
  ReleaseFetches()
      : origin_(ca_, [this](const OriginRequest& request) { return answer(request); }),
        proxy_(origin_.port()),
        ca_file_("SSL_CERT_FILE", written(work_.path() / "ca.pem", ca_.certificate_pem()).string()),
        https_proxy_("HTTPS_PROXY", proxy_.url()),
        no_proxy_("NO_PROXY", nullptr),
        user_profile_("USERPROFILE", profile_.path().string()) {}

  // Called by the origin for each request. The reply is copied out while the lock is held, so a
  // later serve() cannot change it halfway. A path that was not registered gets an empty 404.
  OriginReply answer(const OriginRequest& request) {
    std::lock_guard lock(mutex_);
    const auto found = replies_.find(request.target);
    return found == replies_.end() ? OriginReply::text(404, "") : found->second;
  }
  // Replaces an earlier reply for the same path. Tests rely on this to override a document that
  // legal() has registered.
  void serve(const std::string& path, OriginReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }

  // Uses EXPECT because the ASSERT macros return nothing and cannot stand in a function with a
  // result. The client is a local variable so that it outlives the coroutine that run_on_loop
  // finishes before returning.
  std::expected<nlohmann::json, SetupError> manifest() {
    auto client = release_client(manifest_url);
    EXPECT_TRUE(client.has_value());
    return run_on_loop(fetch_manifest(*client, manifest_url));
  }

  // A document at `path` whose manifest entry says it holds `text`.
  Document document(const std::string& path, const std::string& text) {
    // The size in the entry counts bytes, not characters: "약관" is two syllables but six bytes in
    // UTF-8.
    serve(path, OriginReply::text(200, text));
    return Document{.url = host + path, .size = text.size(), .sha256 = utils::sha256_hex(text)};
  }

  // Registers all five documents again on every call, so a test that loops over cases starts each
  // one with the good replies restored.
  Legal legal() {
    Legal legal;
    legal.license.text.ko = document("/legal/lic-7/ko/kiv-code-license.txt", "라이선스");
    legal.license.text.en = document("/legal/lic-7/en/kiv-code-license.txt", "license");
    legal.terms.text.ko = document("/legal/terms-9/ko/beta-terms.txt", "약관");
    legal.terms.text.en = document("/legal/terms-9/en/beta-terms.txt", "terms");
    legal.notices = document("/legal/abc/kiv-code-notices.txt", "notices");
    return legal;
  }

  // The client is built for the package's URL and then used for the documents, which live on the
  // same host. `korean` picks the license and terms; the notices exist once for both languages.
  std::expected<LegalTexts, SetupFailure> documents(const Legal& legal, bool korean) {
    auto client =
        release_client(host + "/kiv-code/1.2.3/win32-x64/KivCode-Desktop-Setup-1.2.3.exe");
    EXPECT_TRUE(client.has_value());
    return run_on_loop(fetch_legal_documents(*client, legal, korean));
  }

  // Guards replies_. Both are declared ahead of origin_, so they exist before its handler can run
  // and are destroyed after it.
  std::mutex mutex_;
  std::map<std::string, OriginReply> replies_;
  test_support::TestCa ca_;
  test_support::HttpsOrigin origin_;
  test_support::ConnectProxy proxy_;
  test_support::TempDir work_;
  test_support::ScopedVariable ca_file_;
  test_support::ScopedVariable https_proxy_;
  test_support::ScopedVariable no_proxy_;
  // A fresh profile: the system proxy lookup fails and the proxy variables decide.
  test_support::TempDir profile_;
  test_support::ScopedVariable user_profile_;
};

TEST(ReleaseClient, RefusesAnythingButHttpsBeforeTheNetwork) {
  for (const char* url :
       {"http://" KIV_DOWNLOAD_HOST "/kiv-code/latest.json",
        "https:/" KIV_DOWNLOAD_HOST "/kiv-code/latest.json", "HTTPS://x/y", "https:/", ""}) {
    SCOPED_TRACE(url);
    auto client = release_client(url);
    ASSERT_FALSE(client.has_value());
    // The same error has two faces, a text for describe() and a setup code. Both are pinned here
    // because other errors share the code but not the text.
    EXPECT_EQ(describe(client.error()), "manifest_unavailable");
    EXPECT_EQ(setup_error_code(client.error()), SetupFailure::Manifest);
  }
  EXPECT_TRUE(release_client("https://").has_value()) << "nothing else of the URL is examined";
}

// Inspects the client's configuration without sending anything, so neither the origin nor the
// proxy of the fixture is needed.
TEST(ReleaseClient, IsRouteAwareWithTheFlowsSettings) {
  auto client = release_client(manifest_url);
  ASSERT_TRUE(client.has_value());
  const auto* route_aware = client->as_route_aware();
  // Has to stop the test on failure, since the next line dereferences the pointer.
  ASSERT_NE(route_aware, nullptr);
  const http_client::RouteAwareClientPool& pool = *route_aware->pool;
  EXPECT_TRUE(pool.settings().suppress_request_events);
  EXPECT_FALSE(pool.settings().follow_redirects);
  EXPECT_FALSE(pool.settings().cookies_enabled);
  // No certificate is set in code, which leaves SSL_CERT_FILE as the way the fixture makes its own
  // CA known to the client.
  EXPECT_FALSE(pool.settings().root_certificate.has_value());
  EXPECT_TRUE(pool.context().system_proxy_routing);
  EXPECT_TRUE(pool.context().strip_sensitive_on_redirect);
  EXPECT_EQ(pool.context().policy.policy_state, nullptr);
  EXPECT_EQ(pool.context().cookie_jar, nullptr);
  EXPECT_FALSE(pool.context().policy.expected_generation.has_value());
  EXPECT_EQ(pool.context().policy.exact_urls, nullptr);
  EXPECT_EQ(pool.route_class(), http_client::RouteClass::Other);
  EXPECT_EQ(pool.cache()->size(), 0u) << "no transport client before the first request";
}

// The limit applies to the whole body including the quotes, hence the two bytes taken off: 262144
// bytes are 262142 letters and two quotes.
TEST_F(ReleaseFetches, TheManifestIsOneJsonValueOfAtMost256KiB) {
  // A JSON string padded to exactly the limit, and one byte more.
  const std::string at_limit = "\"" + std::string(largest_manifest - 2, 'a') + "\"";
  struct Case {
    const char* what;
    OriginReply reply;
    std::optional<SetupError> error;  // nothing: the value arrives
  };
  // A chunked reply announces no length, so the limit must be noticed while the body arrives. The
  // extra byte is a space, which JSON allows after a value, so only the size can be the reason for
  // the refusal.
  OriginReply chunked_over = OriginReply::text(200, at_limit + " ");
  chunked_over.chunked = true;
  // The header promises one byte too many and the connection closes before any body. The refusal
  // must therefore come from the header; a client that went on reading would report an
  // interruption, as in the cut case below.
  OriginReply announced_over = OriginReply::text(200, at_limit);
  announced_over.headers.emplace_back("content-length", std::to_string(largest_manifest + 1));
  announced_over.add_content_length = false;
  announced_over.close_after = 0;
  // The cf-ray header is what tells the two 403 rows apart: with it the answer means Restricted,
  // without it Proxy.
  OriginReply edge_403 = OriginReply::text(403, "");
  edge_403.headers.emplace_back("cf-ray", "8a");
  // The connection ends after 1000 bytes of a body of 262144, which must count as Interrupted and
  // not as malformed JSON.
  OriginReply cut = OriginReply::text(200, at_limit);
  cut.close_after = 1000;
  const Case cases[] = {
      {"exactly the limit", OriginReply::text(200, at_limit), std::nullopt},
      {"a small array", OriginReply::text(200, " [] \r\n"), std::nullopt},
      {"one byte over, in the body", chunked_over, SetupError{SetupMessage::ManifestUnavailable}},
      {"one byte over, announced", announced_over, SetupError{SetupMessage::ManifestUnavailable}},
      {"not JSON", OriginReply::text(200, "{\"schema\":"),
       SetupError{SetupError::Json{utils::JsonReadError::Malformed}}},
      {"404", OriginReply::text(404, "{}"), SetupError{SetupFailure::Manifest}},
      {"304", OriginReply::text(304, ""), SetupError{SetupFailure::Manifest}},
      {"500", OriginReply::text(500, "{}"), SetupError{SetupFailure::Manifest}},
      {"407", OriginReply::text(407, ""), SetupError{SetupFailure::Proxy}},
      {"403 from the edge", edge_403, SetupError{SetupFailure::Restricted}},
      {"403", OriginReply::text(403, ""), SetupError{SetupFailure::Proxy}},
      {"cut mid-body", cut, SetupError{SetupFailure::Interrupted}},
  };
  // Text and code are both compared because several errors share the Manifest code. With the code
  // alone, an oversized manifest could pass for a malformed one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve("/kiv-code/latest.json", c.reply);
    const auto fetched = manifest();
    if (c.error) {
      ASSERT_FALSE(fetched.has_value());
      EXPECT_EQ(describe(fetched.error()), describe(*c.error));
      EXPECT_EQ(setup_error_code(fetched.error()), setup_error_code(*c.error));
    } else {
      EXPECT_TRUE(fetched.has_value());
    }
  }
}

// The proxy answers the CONNECT itself, so no TLS session with the origin begins and the failure
// belongs to the proxy.
TEST_F(ReleaseFetches, ARefusedTunnelIsTheProxy) {
  proxy_.set_answer(test_support::ConnectProxy::Answer::ProxyAuthRequired);
  const auto fetched = manifest();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(setup_error_code(fetched.error()), SetupFailure::Proxy);
}

// Each way a send fails through the release client, with its class and the setup code.
TEST_F(ReleaseFetches, SendFailuresClassifyIntoTheirSetupCodes) {
  // This root is not in the file SSL_CERT_FILE names. The tunnel opens as usual, and it is the TLS
  // handshake inside it that fails.
  test_support::TestCa other_ca("Other Root");
  test_support::HttpsOrigin unknown_ca(
      other_ca, [](const OriginRequest&) { return OriginReply::text(200, "{}"); });
  test_support::ConnectProxy to_unknown_ca(unknown_ca.port());
  // Forwards to the fixture's origin but refuses the tunnel, which is why that origin must still
  // count no connections at the end.
  test_support::ConnectProxy refusing(origin_.port());
  refusing.set_answer(test_support::ConnectProxy::Answer::ProxyAuthRequired);
  // A port the system gave out and that nobody listens on any more.
  std::uint16_t closed_port = 0;
  {
    // Lives only for this block: its destruction frees the port, and the number is kept for the
    // row that expects a refused connection.
    test_support::ConnectProxy gone(origin_.port());
    closed_port = gone.port();
  }
  using http_client::HttpFailureClass;
  // Class and code are listed separately because they do not map one to one: Tls,
  // ProxyAuthRequired and ProxyConfig all become the Proxy code.
  struct Row {
    const char* what;
    std::string proxy;
    HttpFailureClass expected_class;
    SetupFailure expected_code;
  };
  const Row rows[] = {
      {"CONNECT answered 407", refusing.url(), HttpFailureClass::ProxyAuthRequired,
       SetupFailure::Proxy},
      {"origin of an unknown CA", to_unknown_ca.url(), HttpFailureClass::Tls, SetupFailure::Proxy},
      {"proxy variable that is no URL", ":3128", HttpFailureClass::ProxyConfig,
       SetupFailure::Proxy},
      {"proxy variable with a scheme and no host", "https://:3128", HttpFailureClass::ProxyConfig,
       SetupFailure::Proxy},
      // The route is known; it is the connection to the proxy that fails.
      {"proxy host that does not resolve", "http://proxy.invalid:3128", HttpFailureClass::Other,
       SetupFailure::Offline},
      {"proxy port that refuses", "http://127.0.0.1:" + std::to_string(closed_port),
       HttpFailureClass::Other, SetupFailure::Offline},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Overrides the fixture's proxy for this row. It is set before the client is built and stays
    // in force for manifest() below, so both sends take the same route.
    test_support::ScopedVariable proxy("HTTPS_PROXY", row.proxy);
    auto client = release_client(manifest_url);
    ASSERT_TRUE(client.has_value());
    // Sends directly to get at the raw client error, which fetch_manifest would already have
    // turned into a SetupError. The client is a parameter, not a capture, because a coroutine
    // keeps its parameters in its own frame while captures die with the lambda object.
    const auto error =
        run_on_loop([](http_client::HttpClient client)
                        -> asio::awaitable<std::optional<http_client::HttpClientError>> {
          auto sent = co_await get_request(client, manifest_url).send();
          if (sent) co_return std::nullopt;
          co_return std::move(sent.error());
        }(*client));
    ASSERT_TRUE(error.has_value());
    // Only building the route's client fails before a connection; the rest are the send's.
    EXPECT_EQ(error->get<http_client::HttpClientError::Route>() != nullptr,
              row.expected_class == HttpFailureClass::ProxyConfig)
        << error->debug();
    EXPECT_EQ(http_client::classify_http_failure(*error), row.expected_class) << error->debug();
    EXPECT_EQ(failure_from_client(*error), row.expected_code);
    // A second send, now through the real fetch, shows that the same failure reaches the caller
    // with the same code.
    const auto fetched = manifest();
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(setup_error_code(fetched.error()), row.expected_code);
  }
  // Both requests reached the refusing proxy (each may try an authenticated tunnel too).
  EXPECT_GE(refusing.connects(), 2u);
  EXPECT_EQ(origin_.connections(), 0u);
}

TEST_F(ReleaseFetches, LegalTextsComeInTheDialogsLanguageWithTheNotices) {
  const Legal texts = legal();
  const auto korean = documents(texts, true);
  // The unary plus promotes the code to an integer, so it is printed as a number even if its type
  // is a character type.
  ASSERT_TRUE(korean.has_value()) << +code_of(korean.error());
  EXPECT_EQ(korean->license, "라이선스");
  EXPECT_EQ(korean->terms, "약관");
  EXPECT_EQ(korean->notices, "notices");
  const auto english = documents(texts, false);
  ASSERT_TRUE(english.has_value());
  EXPECT_EQ(english->license, "license");
  EXPECT_EQ(english->terms, "terms");
}

// Each row changes either the manifest entry or the served reply, so that the two disagree in one
// respect. The row that is not UTF-8 registers its bytes through document(), which makes size and
// digest match and leaves the encoding as the only reason to fail.
TEST_F(ReleaseFetches, ADocumentThatDiffersFromItsEntryIsTheManifest) {
  struct Case {
    const char* what;
    std::function<void(Legal&)> change;
    SetupFailure expected;
  };
  const Case cases[] = {
      {"another digest", [](Legal& l) { l.license.text.en.sha256 = std::string(64, '0'); },
       SetupFailure::Manifest},
      {"upper-case digest",
       [](Legal& l) {
         // Changes only the case of the hex letters: a digest must be written in lower case to be
         // accepted.
         for (auto& c : l.terms.text.en.sha256) c = static_cast<char>(std::toupper(c));
       },
       SetupFailure::Manifest},
      {"announced length differs", [](Legal& l) { l.notices.size += 1; }, SetupFailure::Manifest},
      {"not UTF-8",
       [this](Legal& l) { l.notices = document("/legal/abc/kiv-code-notices.txt", "\xff\xfe"); },
       SetupFailure::Manifest},
      {"missing",
       [this](Legal&) { serve("/legal/terms-9/en/beta-terms.txt", OriginReply::text(404, "")); },
       SetupFailure::Manifest},
      {"short body",
       [this](Legal& l) {
         // Five of the seven bytes of "license", sent chunked so that no length is announced. The
         // body ends properly, so it counts as a mismatch with the entry and not as an
         // interruption.
         OriginReply reply = OriginReply::text(200, "licen");
         reply.chunked = true;
         serve("/legal/lic-7/en/kiv-code-license.txt", reply);
         (void)l;
       },
       SetupFailure::Manifest},
      {"restricted",
       [this](Legal&) {
         OriginReply reply = OriginReply::text(403, "");
         reply.headers.emplace_back("cf-ray", "1");
         serve("/legal/abc/kiv-code-notices.txt", reply);
       },
       SetupFailure::Restricted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the good replies as well as the entries, which undoes what the previous row served.
    Legal texts = legal();
    c.change(texts);
    // An expected value equals a std::unexpected only if it holds an error and the errors match,
    // so success fails this check too.
    EXPECT_EQ(documents(texts, false), std::unexpected(c.expected));
  }
}

TEST_F(ReleaseFetches, TheFirstFailureEndsTheFetchesStillRunning) {
  Legal texts = legal();
  OriginReply stalled = OriginReply::text(200, "license");
  // Far longer than the 10 seconds allowed below. A fetch that waited for the license before
  // reporting the 404 of the notices would break that limit.
  stalled.stall_head = std::chrono::seconds(30);
  serve("/legal/lic-7/en/kiv-code-license.txt", stalled);
  serve("/legal/abc/kiv-code-notices.txt", OriginReply::text(404, ""));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(documents(texts, false), std::unexpected(SetupFailure::Manifest));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10))
      << "the stalled license fetch was not abandoned";
}

}  // namespace
}  // namespace release_setup
