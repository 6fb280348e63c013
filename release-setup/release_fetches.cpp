/*
 * Makes the HTTP reads that come before the package download and checks what they bring.
 * release_client builds the client, and get_request starts each GET made here. fetch_manifest and
 * fetch_document then share one pattern: status, announced length, and read_body with a hard
 * limit. A manifest is only parsed as JSON here, while a legal text must also match the size and
 * digest its Document names. fetch_legal_documents runs three such reads side by side and lets the
 * first failure cancel the rest.
 */
#include "release-setup/release_fetches.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http-client/client_builder.hpp"
#include "release-setup/http_failures.hpp"
#include "utils/digest.hpp"
#include "utils/json_reader.hpp"
#include "utils/utf.hpp"

namespace release_setup {
namespace {

namespace asio = boost::asio;
using http_client::HttpClient;

using DocumentResult = std::expected<std::string, SetupFailure>;

// The whole body, or the first failure; a body that would pass `limit` is refused as soon as
// the piece that passes it arrives.
template <class Failure>
asio::awaitable<std::expected<std::string, Failure>> read_body(http_client::HttpResponse& response,
                                                               std::uint64_t limit,
                                                               Failure too_long) {
  // One allocation of the most the body may hold, touched only as far as it is written: a
  // buffer grown by doubling would leave every smaller one behind in the heap.
  std::string body;
  body.reserve(limit);
  for (;;) {
    // Two layers: no value means the transfer broke off, and a value holding nothing means the
    // body has ended.
    auto piece = co_await response.chunk();
    if (!piece) co_return std::unexpected(Failure{SetupFailure::Interrupted});
    if (!*piece) co_return body;
    // The body never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a piece of 2 is appended and a piece of 3 is refused before it is copied.
    if ((*piece)->size() > limit - body.size()) co_return std::unexpected(too_long);
    body += **piece;
  }
}

// read_body only caps the length, so a body that ends early is caught here by its size. The size
// is compared first, which spares hashing a body that is already wrong.
std::expected<std::string, SetupFailure> check_body_digest(const Document& document,
                                                           std::string body) {
  if (body.size() != document.size || utils::sha256_hex(body) != document.sha256 ||
      !utils::is_utf8(body)) {
    return std::unexpected(SetupFailure::Manifest);
  }
  return body;
}

// The client and document are taken by value, so the coroutine keeps its own copies while it runs
// as a separately spawned operation.
asio::awaitable<DocumentResult> fetch_document(HttpClient client, Document document) {
  auto sent = co_await get_request(client, document.url).send();
  if (!sent) co_return std::unexpected(failure_from_client(sent.error()));
  if (sent->status() != 200) co_return std::unexpected(failure_from_response(*sent));
  // A wrong announced length is refused before any of the body is read. A response that announces
  // none goes on, and the limit and the final size check decide.
  if (const auto announced = sent->content_length(); announced && *announced != document.size) {
    co_return std::unexpected(SetupFailure::Manifest);
  }
  auto body = co_await read_body(*sent, document.size, SetupFailure::Manifest);
  if (!body) co_return std::unexpected(body.error());
  co_return check_body_digest(document, std::move(*body));
}

// Cancels the other fetches as soon as one fails.
struct FirstFailure {
  // An exception and a returned failure count alike; a success leaves the other fetches running.
  asio::cancellation_type_t operator()(const std::exception_ptr& error,
                                       const DocumentResult& result) const {
    return error || !result ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

}  // namespace

std::expected<HttpClient, SetupError> release_client(std::string_view url) {
  if (url.size() < 8 || url.substr(0, 8) != "https://") {
    return std::unexpected(SetupError{SetupMessage::ManifestUnavailable});
  }
  http_client::HttpClientSettings settings;
  settings.suppress_request_events = true;
  http_client::ClientContext context;
  context.system_proxy_routing = true;
  context.strip_sensitive_on_redirect = true;
  auto client = http_client::build_http_client(settings, context, http_client::RouteClass::Other);
  if (!client) return std::unexpected(SetupError{SetupError::ClientBuild{client.error()}});
  return std::move(*client);
}

http_client::HttpRequestBuilder get_request(const HttpClient& client, std::string_view url) {
  return client.request("GET", url);
}

asio::awaitable<std::expected<nlohmann::json, SetupError>> fetch_manifest(const HttpClient& client,
                                                                          std::string_view url) {
  auto sent = co_await get_request(client, url).send();
  if (!sent) co_return std::unexpected(SetupError{failure_from_client(sent.error())});
  if (sent->status() != 200) co_return std::unexpected(SetupError{failure_from_response(*sent)});
  // An announced length of exactly 262144 is accepted. read_body applies the same limit again,
  // since the length may be absent.
  if (const auto announced = sent->content_length(); announced && *announced > largest_manifest) {
    co_return std::unexpected(SetupError{SetupMessage::ManifestUnavailable});
  }
  auto body =
      co_await read_body(*sent, largest_manifest, SetupError{SetupMessage::ManifestUnavailable});
  if (!body) co_return std::unexpected(body.error());
  auto value = utils::parse_json_value(*body);
  if (!value) co_return std::unexpected(SetupError{SetupError::Json{value.error()}});
  co_return std::move(*value);
}

asio::awaitable<std::expected<LegalTexts, SetupFailure>> fetch_legal_documents(
    const HttpClient& client, const Legal& legal, bool korean) {
  const auto executor = co_await asio::this_coro::executor;
  const Document& license = korean ? legal.license.text.ko : legal.license.text.en;
  const Document& terms = korean ? legal.terms.text.ko : legal.terms.text.en;
  auto [order, license_error, license_text, terms_error, terms_text, notices_error, notices_text] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, fetch_document(client, license), asio::deferred),
          asio::co_spawn(executor, fetch_document(client, terms), asio::deferred),
          asio::co_spawn(executor, fetch_document(client, legal.notices), asio::deferred))
          .async_wait(FirstFailure{}, asio::use_awaitable);

  // The fetch that failed first decides; the ones it cancelled do not.
  const std::exception_ptr* errors[] = {&license_error, &terms_error, &notices_error};
  // Both arrays follow the argument order of the group, because `order` holds those positions in
  // the sequence of completion. If the terms fail first, `order` begins with 1 and their error is
  // returned, even though the cancelled license at 0 also ends in an error.
  const DocumentResult* results[] = {&license_text, &terms_text, &notices_text};
  for (const std::size_t index : order) {
    // The exception is tested first: the result that comes with it is default-constructed and
    // would look like an empty text fetched successfully.
    if (*errors[index]) std::rethrow_exception(*errors[index]);
    if (!*results[index]) co_return std::unexpected(results[index]->error());
  }
  // `order` names each fetch once, so all three results are known to hold a text here.
  co_return LegalTexts{std::move(*license_text), std::move(*terms_text), std::move(*notices_text)};
}

}  // namespace release_setup
