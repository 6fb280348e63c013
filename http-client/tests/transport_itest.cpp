// The transport and the plain client against the local origin, through the CONNECT proxy.

#include <gtest/gtest.h>

#include <string>

#include "http-client/client.hpp"
#include "http-client/request_builder.hpp"
#include "http-client/tests/loop.hpp"
#include "http-client/transport.hpp"
#include "test-support/connect_proxy.hpp"
#include "test-support/https_origin.hpp"
#include "test-support/test_pki.hpp"
#include "utils/digest.hpp"

namespace http_client {
namespace {

namespace asio = boost::asio;
using test_support::ConnectProxy;
using test_support::HttpsOrigin;
using test_support::OriginReply;
using test_support::OriginRequest;
using testing::Loop;

const std::string download_host = KIV_DOWNLOAD_HOST;
const std::string manifest_url = "https://" + download_host + "/kiv-code/latest.json";

struct Collected {
  int status = 0;
  HeaderMap headers;
  std::optional<std::uint64_t> content_length;
  std::string body;
  std::size_t largest_frame = 0;
  std::optional<TransportError> error;
};

class TransportTest : public ::testing::Test {
 protected:
  TransportTest()
      : origin_(ca_, [](const OriginRequest&) { return OriginReply::text(200, "{}"); }),
        proxy_(origin_.port()) {}

  std::shared_ptr<TransportClient> client(bool through_proxy = true) {
    TransportBuilder builder;
    builder.builtin_roots(false);
    builder.add_root_certificate(*TransportCertificate::from_der(ca_.certificate_der()));
    if (through_proxy) {
      builder.proxy(*TransportProxy::parse(proxy_.url()));
    } else {
      builder.no_proxy();
    }
    auto built = std::move(builder).build();
    EXPECT_TRUE(built.has_value());
    return *built;
  }

  // Sends `request` and reads the whole body, waiting `pause` after each frame.
  Collected fetch(const std::shared_ptr<TransportClient>& transport, TransportRequest request,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    return loop_.run([](std::shared_ptr<TransportClient> transport, TransportRequest request,
                        std::chrono::milliseconds pause) -> asio::awaitable<Collected> {
      Collected collected;
      auto response = co_await transport->execute(std::move(request));
      if (!response) {
        collected.error = response.error();
        co_return collected;
      }
      collected.status = response->status;
      collected.headers = response->headers;
      collected.content_length = response->content_length;
      for (;;) {
        auto frame = co_await response->body.next_frame();
        if (!frame) {
          collected.error = frame.error();
          break;
        }
        if (!*frame) break;
        if (const auto* data = std::get_if<std::string>(&(*frame)->content)) {
          collected.largest_frame = std::max(collected.largest_frame, data->size());
          collected.body += *data;
        }
        if (pause.count() > 0) co_await testing::sleep_for(pause);
      }
      co_return collected;
    }(transport, std::move(request), pause));
  }

  static TransportRequest get(const std::string& url) {
    return *TransportRequest::make("GET", *utils::url::parse(url));
  }

  Loop loop_;
  test_support::TestCa ca_;
  HttpsOrigin origin_;
  ConnectProxy proxy_;
};

TEST_F(TransportTest, GetOfTheManifestReachesTheOriginThroughTheProxy) {
  origin_.set_handler([](const OriginRequest& request) {
    return OriginReply::text(200, request.method + " " + request.target);
  });
  auto transport = client();
  const Collected got = fetch(transport, get(manifest_url));
  ASSERT_FALSE(got.error) << got.error->debug();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "GET /kiv-code/latest.json");
  EXPECT_EQ(got.content_length, got.body.size());
  ASSERT_EQ(proxy_.connect_targets(), std::vector<std::string>{download_host + ":443"});
  const auto requests = origin_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header_values("accept-encoding"), std::vector<std::string>{"zstd,gzip"});
  EXPECT_EQ(requests[0].header("host"), download_host);
}

TEST_F(TransportTest, CallersEncodingAndRangeGoOutAsGiven) {
  auto transport = client();
  TransportRequest request = get(manifest_url);
  request.headers.append("accept-encoding", "identity");
  request.headers.append("range", "bytes=10-");
  request.headers.append("x-empty", "");
  const Collected got = fetch(transport, std::move(request));
  ASSERT_FALSE(got.error) << got.error->debug();
  const auto requests = origin_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header_values("accept-encoding"), std::vector<std::string>{"identity"});
  EXPECT_EQ(requests[0].header_values("range"), std::vector<std::string>{"bytes=10-"});
  EXPECT_EQ(requests[0].header_values("x-empty"), std::vector<std::string>{""});
}

TEST_F(TransportTest, CompressedBodiesAreDecodedWithoutALength) {
  const std::string text(100000, 'k');
  const struct {
    const char* encoding;
    std::string body;
  } cases[] = {{"gzip", test_support::gzip_compress(text)},
               {"zstd", test_support::zstd_compress(text)}};
  auto transport = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    origin_.set_handler([&](const OriginRequest&) {
      OriginReply reply = OriginReply::text(200, c.body);
      reply.headers.emplace_back("content-encoding", c.encoding);
      return reply;
    });
    const Collected got = fetch(transport, get(manifest_url));
    ASSERT_FALSE(got.error) << got.error->debug();
    EXPECT_EQ(got.body, text);
    EXPECT_EQ(got.content_length, std::nullopt);
  }
}

TEST_F(TransportTest, LargeBodyArrivesWholeInOrderInBoundedFramesWhileTheConsumerIsSlow) {
  constexpr std::uint64_t size = 48ull << 20;
  origin_.set_handler([&](const OriginRequest&) {
    OriginReply reply;
    reply.generated_size = size;
    return reply;
  });
  std::string expected(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) expected[i] = test_support::pattern_byte(i);

  auto transport = client();
  const Collected got = fetch(transport, get(manifest_url), std::chrono::milliseconds(1));
  ASSERT_FALSE(got.error) << got.error->debug();
  ASSERT_EQ(got.body.size(), size);
  EXPECT_EQ(utils::sha256_hex(got.body), utils::sha256_hex(expected));
  EXPECT_LE(got.largest_frame, 512u * 1024);
}

TEST_F(TransportTest, ConnectionsAreReusedAcrossRequestsOfOneClient) {
  auto transport = client();
  for (int i = 0; i < 3; ++i) {
    const Collected got = fetch(transport, get(manifest_url));
    ASSERT_FALSE(got.error) << got.error->debug();
  }
  EXPECT_EQ(proxy_.connects(), 1u);
  EXPECT_EQ(origin_.connections(), 1u);
}

TEST_F(TransportTest, PlainClientSendsThroughThePolicyAndReadsChunks) {
  origin_.set_handler([](const OriginRequest& request) {
    OriginReply reply;
    reply.chunked = true;
    reply.body = "chunked " + request.target;
    reply.trailers = {{"x-checksum", "abc"}};
    return reply;
  });
  HttpClient client = HttpClient::plain(this->client(), HeaderMap(), true);
  const auto body = loop_.run([](HttpClient client) -> asio::awaitable<std::string> {
    auto response = co_await client.request("GET", manifest_url).header("x-a", "1").send();
    if (!response) co_return "error: " + response.error().display();
    std::string text;
    for (;;) {
      auto piece = co_await response->chunk();
      if (!piece) co_return "error: " + piece.error().display();
      if (!*piece) break;
      text += **piece;
    }
    co_return text;
  }(client));
  EXPECT_EQ(body, "chunked /kiv-code/latest.json");
  EXPECT_EQ(origin_.requests().at(0).header("x-a"), "1");
}

}  // namespace
}  // namespace http_client
