// The manifest and the legal texts fetched from the local origin through the CONNECT proxy.
#include "release-setup/release_fetches.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "test-support/connect_proxy.hpp"
#include "test-support/files.hpp"
#include "test-support/https_origin.hpp"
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

const std::string host = "https://" KIV_DOWNLOAD_HOST;
const std::string manifest_url = host + "/kiv-code/latest.json";

// One loop for the whole test program: the clients that a test builds outside `run` hold
// timers of this loop, so it must outlive them.
asio::io_context& loop() {
  static asio::io_context context(1);
  return context;
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context& context = loop();
  context.restart();
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

fs::path written(const fs::path& path, const std::string& text) {
  test_support::write_file(path, text);
  return path;
}

class ReleaseFetches : public ::testing::Test {
 protected:
  ReleaseFetches()
      : origin_(ca_, [this](const OriginRequest& request) { return answer(request); }),
        proxy_(origin_.port()),
        ca_file_("SSL_CERT_FILE", written(work_.path() / "ca.pem", ca_.certificate_pem()).string()),
        https_proxy_("HTTPS_PROXY", proxy_.url()),
        no_proxy_("NO_PROXY", nullptr) {}

  OriginReply answer(const OriginRequest& request) {
    std::lock_guard lock(mutex_);
    const auto found = replies_.find(request.target);
    return found == replies_.end() ? OriginReply::text(404, "") : found->second;
  }
  void serve(const std::string& path, OriginReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }

  std::expected<nlohmann::json, SetupError> manifest() {
    auto client = release_client(manifest_url);
    EXPECT_TRUE(client.has_value());
    return run(fetch_manifest(*client, manifest_url));
  }

  // A document at `path` whose manifest entry says it holds `text`.
  Document document(const std::string& path, const std::string& text) {
    serve(path, OriginReply::text(200, text));
    return Document{.url = host + path, .size = text.size(), .sha256 = utils::sha256_hex(text)};
  }

  Legal legal() {
    Legal legal;
    legal.license.text.ko = document("/legal/lic-7/ko/kiv-code-license.txt", "라이선스");
    legal.license.text.en = document("/legal/lic-7/en/kiv-code-license.txt", "license");
    legal.terms.text.ko = document("/legal/terms-9/ko/beta-terms.txt", "약관");
    legal.terms.text.en = document("/legal/terms-9/en/beta-terms.txt", "terms");
    legal.notices = document("/legal/abc/kiv-code-notices.txt", "notices");
    return legal;
  }

  std::expected<LegalTexts, SetupFailure> documents(const Legal& legal, bool korean) {
    auto client =
        release_client(host + "/kiv-code/1.2.3/win32-x64/KivCode-Desktop-Setup-1.2.3.exe");
    EXPECT_TRUE(client.has_value());
    return run(fetch_legal_documents(*client, legal, korean));
  }

  std::mutex mutex_;
  std::map<std::string, OriginReply> replies_;
  test_support::TestCa ca_;
  test_support::HttpsOrigin origin_;
  test_support::ConnectProxy proxy_;
  test_support::TempDir work_;
  test_support::ScopedVariable ca_file_;
  test_support::ScopedVariable https_proxy_;
  test_support::ScopedVariable no_proxy_;
};

TEST(ReleaseClient, RefusesAnythingButHttpsBeforeTheNetwork) {
  for (const char* url :
       {"http://" KIV_DOWNLOAD_HOST "/kiv-code/latest.json",
        "https:/" KIV_DOWNLOAD_HOST "/kiv-code/latest.json", "HTTPS://x/y", "https:/", ""}) {
    SCOPED_TRACE(url);
    auto client = release_client(url);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(describe(client.error()), "manifest_unavailable");
    EXPECT_EQ(setup_error_code(client.error()), SetupFailure::Manifest);
  }
  EXPECT_TRUE(release_client("https://").has_value()) << "nothing else of the URL is examined";
}

TEST_F(ReleaseFetches, TheManifestIsOneJsonValueOfAtMost256KiB) {
  // A JSON string padded to exactly the limit, and one byte more.
  const std::string at_limit = "\"" + std::string(largest_manifest - 2, 'a') + "\"";
  struct Case {
    const char* what;
    OriginReply reply;
    std::optional<SetupError> error;  // nothing: the value arrives
  };
  OriginReply chunked_over = OriginReply::text(200, at_limit + " ");
  chunked_over.chunked = true;
  OriginReply announced_over = OriginReply::text(200, at_limit);
  announced_over.headers.emplace_back("content-length", std::to_string(largest_manifest + 1));
  announced_over.add_content_length = false;
  announced_over.close_after = 0;
  OriginReply edge_403 = OriginReply::text(403, "");
  edge_403.headers.emplace_back("cf-ray", "8a");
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

TEST_F(ReleaseFetches, ARefusedTunnelIsTheProxy) {
  proxy_.set_answer(test_support::ConnectProxy::Answer::ProxyAuthRequired);
  const auto fetched = manifest();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(setup_error_code(fetched.error()), SetupFailure::Proxy);
}

TEST_F(ReleaseFetches, LegalTextsComeInTheDialogsLanguageWithTheNotices) {
  const Legal texts = legal();
  const auto korean = documents(texts, true);
  ASSERT_TRUE(korean.has_value()) << +code_of(korean.error());
  EXPECT_EQ(korean->license, "라이선스");
  EXPECT_EQ(korean->terms, "약관");
  EXPECT_EQ(korean->notices, "notices");
  const auto english = documents(texts, false);
  ASSERT_TRUE(english.has_value());
  EXPECT_EQ(english->license, "license");
  EXPECT_EQ(english->terms, "terms");
}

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
    Legal texts = legal();
    c.change(texts);
    EXPECT_EQ(documents(texts, false), std::unexpected(c.expected));
  }
}

TEST_F(ReleaseFetches, TheFirstFailureEndsTheFetchesStillRunning) {
  Legal texts = legal();
  OriginReply stalled = OriginReply::text(200, "license");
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
