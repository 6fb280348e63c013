// The transport and the plain client against the local origin, through the CONNECT proxy.

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "http-client/client.hpp"
#include "http-client/client_builder.hpp"
#include "http-client/custom_ca.hpp"
#include "http-client/request_builder.hpp"
#include "http-client/tests/loop.hpp"
#include "http-client/transport.hpp"
#include "test-support/connect_proxy.hpp"
#include "test-support/https_origin.hpp"
#include "test-support/scoped_variable.hpp"
#include "test-support/temp_dir.hpp"
#include "test-support/test_pki.hpp"
#include "utils/digest.hpp"
#include "utils/events.hpp"

namespace http_client {
namespace {

namespace asio = boost::asio;
using test_support::ConnectProxy;
using test_support::HeaderList;
using test_support::HttpsOrigin;
using test_support::OriginReply;
using test_support::OriginRequest;
using testing::Loop;

const std::string download_host = KIV_DOWNLOAD_HOST;
// Built from download_host during static initialisation, which runs in order of definition within
// a source file, so download_host has to stay above it.
const std::string manifest_url = "https://" + download_host + "/kiv-code/latest.json";

// What one exchange left behind. An unset error means the body was read to its end. Error and
// status can both be set: a failure midway through the body keeps the status, the headers and the
// part of the body that had arrived.
struct Collected {
  // Stays 0 when the request failed before a response head came;
  // BadAnswersFromThePeerEndWithAnError relies on that to tell the two kinds of failure apart.
  int status = 0;
  HeaderMap headers;
  std::optional<std::uint64_t> content_length;
  std::string body;
  std::size_t largest_frame = 0;
  std::optional<TransportError> error;
};

// Gives each test its own root, origin, proxy and loop. Requests go through fetch(), which blocks
// on the loop and returns plain values, so the test bodies can assert outside any coroutine.
class TransportTest : public ::testing::Test {
 protected:
  // The proxy gets the origin's port as its default destination, so a CONNECT for a host without a
  // map() entry, such as download_host, ends at origin_.
  TransportTest()
      : origin_(ca_, [](const OriginRequest&) { return OriginReply::text(200, "{}"); }),
        proxy_(origin_.port()) {}

  // Each call builds a separate transport. A test about reuse or about state left by an earlier
  // request has to hold on to one result.
  std::shared_ptr<TransportClient> client(bool through_proxy = true) {
    TransportBuilder builder;
    // With the built-in roots off, the test root is the sole trust anchor, so the outcome does not
    // depend on what the machine trusts.
    builder.builtin_roots(false);
    builder.add_root_certificate(*TransportCertificate::from_der(ca_.certificate_der()));
    if (through_proxy) {
      builder.proxy(*TransportProxy::parse(proxy_.url()));
    } else {
      builder.no_proxy();
    }
    // build() is called on an rvalue, so the builder is used up here and all settings must be made
    // above.
    auto built = std::move(builder).build();
    EXPECT_TRUE(built.has_value());
    return *built;
  }

  // Sends `request` and reads the whole body, waiting `pause` after each frame.
  Collected fetch(const std::shared_ptr<TransportClient>& transport, TransportRequest request,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    // The lambda captures nothing and takes its inputs as parameters: a coroutine keeps its
    // parameters in its own frame, while captures would live in the closure object and be tied to
    // that object's lifetime.
    return loop_.run([](std::shared_ptr<TransportClient> transport, TransportRequest request,
                        std::chrono::milliseconds pause) -> asio::awaitable<Collected> {
      Collected collected;
      auto response = co_await transport->execute(std::move(request));
      // No head arrived, so the result carries the error alone and the status stays 0.
      if (!response) {
        collected.error = response.error();
        co_return collected;
      }
      collected.status = response->status;
      collected.headers = response->headers;
      collected.content_length = response->content_length;
      for (;;) {
        // Three outcomes: an error, an empty optional at the end of the body, or a frame. Testing
        // the outer value first keeps a broken body from passing for a finished one.
        auto frame = co_await response->body.next_frame();
        if (!frame) {
          collected.error = frame.error();
          break;
        }
        if (!*frame) break;
        // A frame whose content is not a string carries no body bytes, so it counts neither
        // towards the body nor towards largest_frame.
        if (const auto* data = std::get_if<std::string>(&(*frame)->content)) {
          collected.largest_frame = std::max(collected.largest_frame, data->size());
          collected.body += *data;
        }
        // The wait comes between two reads, so a non-zero pause holds back the consumer while the
        // peer can go on sending.
        if (pause.count() > 0) co_await testing::sleep_for(pause);
      }
      co_return collected;
    }(transport, std::move(request), pause));
  }

  static TransportRequest get(const std::string& url) {
    return *TransportRequest::make("GET", *utils::url::parse(url));
  }

  // Members are constructed in the order of declaration: origin_ is built from ca_, and proxy_
  // from origin_.port(). Moving ca_ or origin_ further down would use an object before it exists.
  Loop loop_;
  test_support::TestCa ca_;
  HttpsOrigin origin_;
  ConnectProxy proxy_;
};

TEST_F(TransportTest, GetOfTheManifestReachesTheOriginThroughTheProxy) {
  // Echoing the method and target makes the body itself show what the origin received.
  origin_.set_handler([](const OriginRequest& request) {
    return OriginReply::text(200, request.method + " " + request.target);
  });
  auto transport = client();
  const Collected got = fetch(transport, get(manifest_url));
  ASSERT_FALSE(got.error) << got.error->debug();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "GET /kiv-code/latest.json");
  // The echoed text is 25 bytes long, and the announced length must be the same 25.
  EXPECT_EQ(got.content_length, got.body.size());
  // The URL states no port, so the CONNECT target must carry the https default, 443. Comparing the
  // whole list also shows that one tunnel was opened.
  ASSERT_EQ(proxy_.connect_targets(), std::vector<std::string>{download_host + ":443"});
  const auto requests = origin_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The test sets no headers, so this value is the client's own default. Comparing the list of
  // values also catches a header that is sent twice.
  EXPECT_EQ(requests[0].header_values("accept-encoding"), std::vector<std::string>{"zstd,gzip"});
  EXPECT_EQ(requests[0].header("host"), download_host);
}

TEST_F(TransportTest, CallersEncodingAndRangeGoOutAsGiven) {
  auto transport = client();
  TransportRequest request = get(manifest_url);
  // The caller's value must replace the default and not join it: the check below expects the
  // single value "identity", with no "zstd,gzip" beside it.
  request.headers.append("accept-encoding", "identity");
  request.headers.append("range", "bytes=10-");
  // An empty value is still a header. The origin must see one empty string, which differs from an
  // empty list of values.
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
    // The handler refers to the current row, so it is installed anew in each round before the
    // request goes out.
    origin_.set_handler([&](const OriginRequest&) {
      OriginReply reply = OriginReply::text(200, c.body);
      reply.headers.emplace_back("content-encoding", c.encoding);
      return reply;
    });
    const Collected got = fetch(transport, get(manifest_url));
    ASSERT_FALSE(got.error) << got.error->debug();
    EXPECT_EQ(got.body, text);
    // A length in the head would count the compressed bytes, not the 100000 the caller reads, so
    // the client must announce none for a decoded body.
    EXPECT_EQ(got.content_length, std::nullopt);
  }
}

TEST_F(TransportTest, LargeBodyArrivesWholeInOrderInBoundedFramesWhileTheConsumerIsSlow) {
  // 48 MiB, or 50331648 bytes. With frames of at most 512 KiB that makes at least 96 frames, and
  // so at least 96 pauses of 1 ms.
  constexpr std::uint64_t size = 48ull << 20;
  origin_.set_handler([&](const OriginRequest&) {
    OriginReply reply;
    reply.generated_size = size;
    return reply;
  });
  std::string expected(size, '\0');
  // Each byte is a function of its position, computed the same way as the generated reply, so
  // lost, repeated or swapped pieces change the digest.
  for (std::uint64_t i = 0; i < size; ++i) expected[i] = test_support::pattern_byte(i);

  auto transport = client();
  const Collected got = fetch(transport, get(manifest_url), std::chrono::milliseconds(1));
  ASSERT_FALSE(got.error) << got.error->debug();
  ASSERT_EQ(got.body.size(), size);
  // Comparing digests keeps a mismatch down to two short strings in the test output instead of two
  // bodies of 48 MiB.
  EXPECT_EQ(utils::sha256_hex(got.body), utils::sha256_hex(expected));
  EXPECT_LE(got.largest_frame, 512u * 1024);
}

TEST_F(TransportTest, ConnectionsAreReusedAcrossRequestsOfOneClient) {
  auto transport = client();
  for (int i = 0; i < 3; ++i) {
    // fetch() reads each body to its end, which HTTP/1.1 requires before the same connection can
    // carry another request.
    const Collected got = fetch(transport, get(manifest_url));
    ASSERT_FALSE(got.error) << got.error->debug();
  }
  // One CONNECT for three requests: the tunnel is kept along with the TLS connection inside it.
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
  // The local variable hides the fixture's method of the same name, hence this->client().
  HttpClient client = HttpClient::plain(this->client(), HeaderMap(), true);
  const auto body = loop_.run([](HttpClient client) -> asio::awaitable<std::string> {
    auto response = co_await client.request("GET", manifest_url).header("x-a", "1").send();
    // Errors come back as text, so a failure shows its cause in the comparison of the body below.
    if (!response) co_return "error: " + response.error().display();
    std::string text;
    for (;;) {
      // Like next_frame(), chunk() tells an error from the end, which is an empty optional. The
      // trailer x-checksum must not appear in the pieces, as the expected text shows.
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

namespace http_client {
namespace {

using test_support::ConnectProxy;
using test_support::HttpsOrigin;
using test_support::OriginReply;
using test_support::OriginRequest;

// Every way the network can fail a request, each with the class the caller sees.
TEST_F(TransportTest, FailuresOfRealConnectionsClassifyByTheirCause) {
  const auto now = std::chrono::system_clock::now();
  test_support::TestCa other_ca("Other Root");
  // Signed by the trusted root but issued for other.example, while the request goes to
  // wrong.name.test.
  HttpsOrigin wrong_name(ca_.issue({"other.example"}),
                         [](const OriginRequest&) { return OriginReply::text(200, "x"); });
  // The validity period began 48 hours ago and ended 24 hours ago.
  HttpsOrigin expired(ca_.issue(test_support::origin_names(), now - std::chrono::hours(48),
                                now - std::chrono::hours(24)),
                      [](const OriginRequest&) { return OriginReply::text(200, "x"); });
  HttpsOrigin unknown_ca(other_ca,
                         [](const OriginRequest&) { return OriginReply::text(200, "x"); });
  HttpsOrigin garbage(ca_, [](const OriginRequest&) { return OriginReply::text(200, "x"); });
  // The peer answers with 64 bytes of 'Z' where the client expects a TLS handshake.
  garbage.send_garbage(std::string(64, 'Z'));
  origin_.set_handler([](const OriginRequest&) {
    OriginReply reply = OriginReply::text(200, "late");
    // The head is held back for 5 seconds, far beyond the 300 ms of the "own time limit" row. The
    // 407 and 403 rows name the same URL but end at the proxy, so the stall does not touch them.
    reply.stall_head = std::chrono::seconds(5);
    return reply;
  });
  // A port that refuses: one the system gave out and that nobody listens on any more.
  std::uint16_t closed_port = 0;
  {
    HttpsOrigin gone(ca_, [](const OriginRequest&) { return OriginReply::text(200, ""); });
    closed_port = gone.port();
  }
  // The client hands these names to the proxy in CONNECT, and the mapping leads each one to the
  // origin with the matching fault.
  proxy_.map("wrong.name.test:443", wrong_name.port());
  proxy_.map("expired.test:443", expired.port());
  proxy_.map("unknown.ca.test:443", unknown_ca.port());
  proxy_.map("garbage.test:443", garbage.port());

  struct Row {
    const char* name;
    std::string url;
    bool through_proxy;
    std::optional<std::chrono::milliseconds> timeout;
    ConnectProxy::Answer answer;
    HttpFailureClass expected;
  };
  const auto tunnel = ConnectProxy::Answer::Tunnel;
  const Row rows[] = {
      {"unknown CA", "https://unknown.ca.test/", true, {}, tunnel, HttpFailureClass::Tls},
      {"wrong name", "https://wrong.name.test/", true, {}, tunnel, HttpFailureClass::Tls},
      {"expired", "https://expired.test/", true, {}, tunnel, HttpFailureClass::Tls},
      {"TLS garbage", "https://garbage.test/", true, {}, tunnel, HttpFailureClass::Tls},
      {"CONNECT answered 407",
       manifest_url,
       true,
       {},
       ConnectProxy::Answer::ProxyAuthRequired,
       HttpFailureClass::ProxyAuthRequired},
      {"CONNECT answered 403",
       manifest_url,
       true,
       {},
       ConnectProxy::Answer::Forbidden,
       HttpFailureClass::Other},
      {"refused port",
       "https://127.0.0.1:" + std::to_string(closed_port) + "/",
       false,
       {},
       tunnel,
       HttpFailureClass::Other},
      {"own time limit", manifest_url, true, std::chrono::milliseconds(300), tunnel,
       HttpFailureClass::Timeout},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The proxy is shared by all rows, so its answer is set in each one; otherwise the 407 of one
    // row would carry over into those after it.
    proxy_.set_answer(row.answer);
    // A new client per row, since the route differs and no connection from an earlier row may
    // serve this one.
    auto transport = client(row.through_proxy);
    TransportRequest request = get(row.url);
    request.timeout = row.timeout;
    const Collected got = fetch(transport, std::move(request));
    ASSERT_TRUE(got.error.has_value()) << "status " << got.status;
    const HttpClientError error(HttpClientError::Request{*got.error});
    EXPECT_EQ(classify_http_failure(error), row.expected) << error.debug();
    const bool tls = row.expected == HttpFailureClass::Tls;
    // Every row but the time limit fails while the connection is being set up: at the port, at the
    // proxy or in the TLS handshake. The timed-out request already has its connection and is
    // waiting for the head, so is_connect() must be false there.
    const bool connect_stage = row.expected != HttpFailureClass::Timeout;
    EXPECT_EQ(got.error->is_connect(), connect_stage || tls) << error.debug();
  }
}

// What a broken or hostile peer sends ends the request with an error, never a crash or a hang.
TEST_F(TransportTest, BadAnswersFromThePeerEndWithAnError) {
  struct Row {
    const char* name;
    OriginReply reply;
    // Whether the client accepts the head before it fails. If so, the error comes from reading the
    // body and the status is already set.
    bool head_arrives;
  };
  auto raw = [](std::string text) {
    OriginReply reply;
    reply.raw = std::move(text);
    reply.close_after = 0;
    return reply;
  };
  // The head promises 5000 bytes and the connection closes after 1000, so 4000 are missing. Taking
  // the close for the end would pass off a truncated body as whole.
  OriginReply shorter = OriginReply::text(200, std::string(1000, 'a'));
  shorter.headers.emplace_back("content-length", "5000");
  shorter.close_after = 1000;
  OriginReply reset;
  reset.generated_size = 4 << 20;
  // The break comes after 1 MiB of a 4 MiB body, well after the head.
  reset.close_after = 1 << 20;
  reset.reset = true;
  OriginReply flood = OriginReply::text(200, "the whole body");
  flood.chunked = true;
  // The body itself is complete here; the error must come from the trailer fields that follow the
  // last chunk.
  flood.trailer_flood = 8 << 20;
  // On a kept-alive connection: the longer length would be waited for until the time limit.
  OriginReply two_lengths = OriginReply::text(200, "abc");
  // The origin must not add a length of its own, or the two contradicting ones, 3 and 4, would not
  // be the only ones in the head.
  two_lengths.add_content_length = false;
  two_lengths.headers = {{"content-length", "3"}, {"content-length", "4"}};
  // Copies the body and the switched-off length from two_lengths, so the row differs just in how
  // the conflict is written: one field with a list.
  OriginReply two_in_one = two_lengths;
  two_in_one.headers = {{"content-length", "3, 4"}};
  OriginReply unknown_coding = OriginReply::text(200, "\x0b\x02\x80hello\x03");
  // A coding outside the client's default offer of zstd and gzip. The head is still accepted, and
  // the error comes with the body.
  unknown_coding.headers.emplace_back("content-encoding", "br");
  const Row rows[] = {
      {"huge head",
       raw("HTTP/1.1 200 OK\r\n" + std::string(600, 'x') + ": " + std::string(300000, 'y') +
           "\r\n\r\n"),
       false},
      {"many headers", raw([] {
         std::string head = "HTTP/1.1 200 OK\r\n";
         // Each field is tiny, at most 12 bytes, but 20000 of them add up to about 229 kB, so the
         // head is large in both count and size.
         for (int i = 0; i < 20000; ++i) head += "x-" + std::to_string(i) + ": v\r\n";
         return head + "\r\n";
       }()),
       false},
      {"header line without colon", raw("HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"), false},
      {"not HTTP at all", raw("SSH-2.0-OpenSSH\r\n\r\n"), false},
      {"body shorter than its length", shorter, true},
      {"reset mid-body", reset, true},
      {"trailer fields without end", flood, true},
      {"two different lengths", two_lengths, false},
      {"two different lengths in one field", two_in_one, false},
      {"a coding the client does not take", unknown_coding, true},
  };
  // One client serves all rows, so a connection spoiled by one bad answer must not leak into the
  // next request.
  auto transport = client();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    origin_.set_handler([&](const OriginRequest&) { return row.reply; });
    TransportRequest request = get(manifest_url);
    // Bounds a hang: a client that waited forever would end in a timeout after 20 seconds, which
    // the last check of the loop rejects.
    request.timeout = std::chrono::seconds(20);
    const Collected got = fetch(transport, std::move(request));
    ASSERT_TRUE(got.error.has_value()) << "body of " << got.body.size() << " bytes";
    EXPECT_EQ(got.status != 0, row.head_arrives) << got.error->debug();
    EXPECT_FALSE(got.error->is_timeout()) << got.error->debug();
  }
}

// The body's length is announced only when the head states one length and no transfer
// coding, which would override it.
TEST_F(TransportTest, OnlyOneStatedLengthWithoutATransferCodingIsAnnounced) {
  const std::string body(100, 'b');
  // The body is 100 bytes in each row. A client that believed the 5 beside the chunked coding
  // would announce a wrong length or cut the body. "100, 0100" counts as one length because the
  // values are equal as numbers, though not as text.
  const struct {
    const char* name;
    bool chunked;
    HeaderList headers;
    std::optional<std::uint64_t> announced;
  } rows[] = {
      {"chunked with a content-length too", true, {{"content-length", "5"}}, std::nullopt},
      {"the same length twice", false, {{"content-length", "100"}, {"content-length", "100"}}, 100},
      {"the same length twice in one field", false, {{"content-length", "100, 0100"}}, 100},
  };
  auto transport = client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    origin_.set_handler([&](const OriginRequest&) {
      OriginReply reply = OriginReply::text(200, body);
      reply.chunked = row.chunked;
      reply.add_content_length = false;
      reply.headers = row.headers;
      return reply;
    });
    const Collected got = fetch(transport, get(manifest_url));
    ASSERT_FALSE(got.error) << got.error->debug();
    EXPECT_EQ(got.content_length, row.announced);
    EXPECT_EQ(got.body, body);
  }
}

TEST_F(TransportTest, BodyLongerThanItsLengthIsCutAtTheLength) {
  // The text has 19 bytes and the stated length is 10, so "-and-more" is left over on the
  // connection.
  OriginReply longer = OriginReply::text(200, "0123456789-and-more");
  longer.headers.emplace_back("content-length", "10");
  origin_.set_handler([&](const OriginRequest&) { return longer; });
  auto transport = client();
  const Collected got = fetch(transport, get(manifest_url));
  ASSERT_FALSE(got.error) << got.error->debug();
  EXPECT_EQ(got.body, "0123456789");
  // The excess is no answer to the next request of the client.
  origin_.set_handler([](const OriginRequest&) { return OriginReply::text(200, "{}"); });
  // Uses the same client: if the connection were kept with those 9 bytes unread, they would be
  // taken for the start of this response.
  const Collected next = fetch(transport, get(manifest_url));
  ASSERT_FALSE(next.error) << next.error->debug();
  EXPECT_EQ(next.body, "{}");
}

}  // namespace
}  // namespace http_client

namespace http_client {
namespace {

// The system roots (SSL_CERT_FILE here) stay trusted beside a bundle: the bundle is added
// to them, not put in their place.
TEST_F(TransportTest, EnvironmentBundleIsAddedToTheSystemRoots) {
  test_support::TempDir dir;
  const test_support::TestCa other("Other Root");
  const auto origin_ca = dir.path() / "origin-ca.pem";
  const auto other_ca = dir.path() / "other-ca.pem";
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before a client reads it.
  std::ofstream(origin_ca) << ca_.certificate_pem();
  std::ofstream(other_ca) << other.certificate_pem();
  // The client is built from settings and not by client(), so the environment is what tells it
  // about the proxy.
  test_support::ScopedVariable https_proxy("HTTPS_PROXY", proxy_.url());
  test_support::ScopedVariable no_dir("SSL_CERT_DIR", nullptr);
  // The paths are held by reference, so the two path variables above must outlive the table.
  struct Case {
    const char* name;
    const std::filesystem::path& system_roots;
    const std::filesystem::path& bundle;
    bool trusted;
  };
  const Case cases[] = {
      {"the origin's root among the system roots", origin_ca, other_ca, true},
      {"the origin's root in the bundle", other_ca, origin_ca, true},
      {"the origin's root in neither", other_ca, other_ca, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set before the build, which takes no roots as arguments, and stay set
    // until the row's request is done.
    test_support::ScopedVariable system("SSL_CERT_FILE", c.system_roots.string());
    test_support::ScopedVariable kiv("KIV_CODE_CA_CERTIFICATE", c.bundle.string());
    HttpClient client = build_client_with_ca_fallback(HttpClientSettings{}, false);
    const Collected got = fetch(client.as_plain()->transport, get(manifest_url));
    if (c.trusted) {
      ASSERT_FALSE(got.error) << got.error->debug();
      EXPECT_EQ(got.status, 200);
    } else {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(classify_http_failure(HttpClientError(HttpClientError::Request{*got.error})),
                HttpFailureClass::Tls);
    }
  }
}

// The system store hands over certificates alone: the trust settings of a TRUSTED CERTIFICATE
// block in the system's directory (here one that refuses server authentication) do not count.
TEST_F(TransportTest, TrustSettingsOfASystemRootAreLeftOut) {
  const std::string certificate = ca_.certificate_der();
  // d2i_X509 advances the pointer it is given, so it gets a separate one; the string behind it
  // must stay alive during the call.
  const auto* der = reinterpret_cast<const unsigned char*>(certificate.data());
  X509* root = d2i_X509(nullptr, &der, static_cast<long>(certificate.size()));
  ASSERT_NE(root, nullptr);
  // If this setting were honoured, the root could not vouch for a TLS server and the request below
  // would fail.
  ASSERT_EQ(X509_add1_reject_object(root, OBJ_nid2obj(NID_server_auth)), 1);
  BIO* out = BIO_new(BIO_s_mem());
  // The AUX form writes the trust settings along with the certificate; the plain PEM writer would
  // drop them.
  ASSERT_EQ(PEM_write_bio_X509_AUX(out, root), 1);
  char* text = nullptr;
  const long length = BIO_get_mem_data(out, &text);
  // BIO_get_mem_data returns a pointer into the BIO's own memory, so the text is copied before
  // BIO_free.
  const std::string trusted(text, static_cast<std::size_t>(length));
  BIO_free(out);
  X509_free(root);
  // Guards the setup: with an ordinary certificate block the request would succeed without proving
  // anything about trust settings.
  ASSERT_NE(trusted.find("BEGIN TRUSTED CERTIFICATE"), std::string::npos);

  test_support::TempDir dir;
  // The name has the form used in OpenSSL certificate directories, eight hex digits and a number,
  // but the digits are not computed from the certificate's subject.
  std::ofstream(dir.path() / "0123abcd.0") << trusted;
  test_support::ScopedVariable no_file("SSL_CERT_FILE", nullptr);
  test_support::ScopedVariable system_dir("SSL_CERT_DIR", dir.path().string());
  // No root is added and builtin_roots() is not called, so the origin can be trusted only through
  // the system roots.
  TransportBuilder builder;
  builder.proxy(*TransportProxy::parse(proxy_.url()));
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value());
  const Collected got = fetch(*built, get(manifest_url));
  ASSERT_FALSE(got.error) << got.error->debug();
  EXPECT_EQ(got.status, 200);
}

// Clients built one after another with other roots each trust their own, though builds with
// the same roots share one store.
TEST_F(TransportTest, EachBuildTrustsItsOwnRoots) {
  test_support::TempDir dir;
  const test_support::TestCa other("Other Root");
  const auto origin_ca = dir.path() / "origin-ca.pem";
  const auto other_ca = dir.path() / "other-ca.pem";
  std::ofstream(origin_ca) << ca_.certificate_pem();
  std::ofstream(other_ca) << other.certificate_pem();
  // This directory also holds origin-ca.pem. The "other system roots" row expects a refusal, so it
  // depends on that file not being picked up from here as a root, unlike 0123abcd.0 in the test
  // above.
  test_support::ScopedVariable no_dir("SSL_CERT_DIR", dir.path().string());
  struct Case {
    const char* name;
    const std::filesystem::path* system_roots;  // null: no built-in roots
    const test_support::TestCa& added;
    bool trusted;
  };
  // The order matters, because a store wrongly carried over from an earlier build would show. The
  // second row differs from the first just in the added root, the fourth repeats the second after
  // a build with system roots, and the last repeats the first.
  const Case cases[] = {
      {"the origin's root added", nullptr, ca_, true},
      {"another root added", nullptr, other, false},
      {"the origin's root among the system roots", &origin_ca, other, true},
      {"the same root added without the system roots", nullptr, other, false},
      {"other system roots", &other_ca, other, false},
      {"the origin's root added again", nullptr, ca_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedVariable system(
        "SSL_CERT_FILE", c.system_roots ? std::optional(c.system_roots->string()) : std::nullopt);
    TransportBuilder builder;
    builder.builtin_roots(c.system_roots != nullptr);
    builder.add_root_certificate(*TransportCertificate::from_der(c.added.certificate_der()));
    builder.proxy(*TransportProxy::parse(proxy_.url()));
    auto built = std::move(builder).build();
    ASSERT_TRUE(built.has_value());
    const Collected got = fetch(*built, get(manifest_url));
    if (c.trusted) {
      ASSERT_FALSE(got.error) << got.error->debug();
      EXPECT_EQ(got.status, 200);
    } else {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(classify_http_failure(HttpClientError(HttpClientError::Request{*got.error})),
                HttpFailureClass::Tls);
    }
  }
}

TEST_F(TransportTest, EnvironmentBundleIsTrustedAndAMissingOneFallsBackToSystemRoots) {
  test_support::TempDir dir;
  const auto bundle = dir.path() / "ca.pem";
  std::ofstream(bundle) << ca_.certificate_pem();
  test_support::ScopedVariable kiv("KIV_CODE_CA_CERTIFICATE", bundle.string());
  test_support::ScopedVariable https_proxy("HTTPS_PROXY", proxy_.url());

  // Both builds use the same settings, so the bundle's path in the environment is what sets them
  // apart.
  HttpClientSettings settings;
  HttpClient trusting = build_client_with_ca_fallback(settings, false);
  const Collected got = fetch(trusting.as_plain()->transport, get(manifest_url));
  ASSERT_FALSE(got.error) << got.error->debug();
  EXPECT_EQ(got.status, 200);

  test_support::ScopedVariable missing("KIV_CODE_CA_CERTIFICATE",
                                       (dir.path() / "missing.pem").string());
  // Created after the first client and before the second, so the events it holds come from the
  // fallback build alone.
  utils::events::EventCapture capture;
  HttpClient fallback = build_client_with_ca_fallback(settings, false);
  std::vector<std::string> warnings;
  for (const auto& event : capture.events()) {
    if (event.level == utils::events::Level::Warn) warnings.push_back(event.message);
  }
  // The list is compared whole, so the order of the warnings counts, as does any extra one.
  EXPECT_EQ(warnings, (std::vector<std::string>{"failed to load custom CA bundle",
                                                "HTTP client fell back to system root certificates",
                                                "failed to build HTTP client with custom CA"}));
  // The system roots do not know the test CA.
  const Collected refused = fetch(fallback.as_plain()->transport, get(manifest_url));
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(classify_http_failure(HttpClientError(HttpClientError::Request{*refused.error})),
            HttpFailureClass::Tls);
}

}  // namespace
}  // namespace http_client

namespace http_client {
namespace {

// A client outlives the loop it first ran on, and works on the next one.
TEST_F(TransportTest, ClientOutlivesItsLoopAndServesTheNextOne) {
  auto transport = client();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A loop of its own instead of the fixture's, because it has to be destroyed while the
    // transport lives on.
    auto loop = std::make_unique<testing::Loop>();
    const int status = loop->run([](std::shared_ptr<TransportClient> transport,
                                    TransportRequest request) -> asio::awaitable<int> {
      auto response = co_await transport->execute(std::move(request));
      // -1 stands for a failed request and cannot be mistaken for an HTTP status. The body is left
      // unread; the response is dropped when the coroutine ends.
      co_return response ? response->status : -1;
    }(transport, get(manifest_url)));
    EXPECT_EQ(status, 200);
    // The first round's loop is gone from here on, so the second request must not depend on
    // anything the transport still keeps from it, such as an open connection.
    loop.reset();
  }
}

}  // namespace
}  // namespace http_client
