/*
 * Turns HttpClientSettings into working clients. apply_client_settings maps the settings onto a
 * TransportBuilder, and both build_transport_client and build_client_with_ca_fallback start from
 * it before they choose proxies and root certificates. Default headers and the event switch bypass
 * the builder: they are taken out of the settings first and attached to the finished HttpClient.
 * build_http_client builds no transport itself and only wraps a new RouteAwareClientPool.
 */
#include "http-client/client_builder.hpp"

#include <cstdio>
#include <cstdlib>

#include "http-client/custom_ca.hpp"
#include "http-client/outbound_proxy.hpp"
#include "http-client/route_aware_client_pool.hpp"
#include "utils/events.hpp"
#include "utils/tls-provider/crypto_provider.hpp"

namespace http_client {

namespace {

constexpr std::string_view events_target = "ulvan_http_client::client_builder";

}  // namespace

// Takes the settings by value so that strings, certificates and keys can be moved into the
// builder; a caller that needs them again passes a copy. An unset option makes no builder call,
// which leaves the builder's own default in force.
TransportBuilder apply_client_settings(HttpClientSettings settings) {
  TransportBuilder builder;
  if (settings.named_pipe) builder.named_pipe(std::move(*settings.named_pipe));
  if (settings.no_pool_idle_timeout) builder.pool_idle_timeout(std::nullopt);
  if (settings.http2_prior_knowledge) builder.http2_prior_knowledge();
  if (settings.http2_keep_alive) {
    builder.http2_keep_alive(settings.http2_keep_alive->first, settings.http2_keep_alive->second);
  }
  // A client identity selects the TLS library even when force_tls_library is false. The crypto
  // provider is set up before the backend is chosen.
  if (settings.force_tls_library || settings.client_identity) {
    utils::tls_provider::ensure_crypto_provider();
    builder.tls_backend(TlsBackend::TlsLibrary);
  }
  if (settings.root_certificate) {
    builder.builtin_roots(false);
    builder.add_root_certificate(std::move(settings.root_certificate->certificate));
  }
  if (settings.client_identity) {
    // Only the DER chain and the DER key go to the transport; the key's kind and the PEM text are
    // not passed on. With an identity the client is also limited to https.
    builder.identity(TransportIdentity{std::move(settings.client_identity->certificate_chain),
                                       std::move(settings.client_identity->private_key.der)});
    builder.https_only(true);
  }
  // Unconditional: follow_redirects and redirect_observed are not read here, so a redirect
  // response comes back to the caller as it is.
  builder.never_follow_redirects();
  if (settings.connect_timeout) builder.connect_timeout(*settings.connect_timeout);
  if (settings.cookies_enabled) {
    // Without a jar of its own, a client with cookies enabled uses the one from
    // shared_cookie_jar(), so such clients see each other's cookies.
    if (settings.cookie_jar) {
      builder.cookie_store(std::move(settings.cookie_jar));
    } else {
      builder.cookie_store(shared_cookie_jar());
    }
  }
  return builder;
}

std::expected<HttpClient, ClientBuildError> build_transport_client(HttpClientSettings settings,
                                                                   const ClientContext& context,
                                                                   RouteClass route_class,
                                                                   const RouteKey& route) {
  // The context's jar wins even when it is null; with cookies enabled, a null jar then means the
  // shared one.
  settings.cookie_jar = context.cookie_jar;
  HeaderMap default_headers = settings.default_headers.value_or(HeaderMap());
  settings.default_headers.reset();
  const bool suppress = settings.suppress_request_events;
  // Read here because settings is moved away on the next step, while the choice of root policy
  // comes after the proxy has been applied.
  const bool explicit_root = settings.root_certificate.has_value();

  TransportBuilder builder = apply_client_settings(std::move(settings));
  if (auto applied = apply_outbound_proxy(builder, route_class, route); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  // A root named in the settings skips the CA policy. The two paths wrap their failures
  // differently, ExplicitTls here and CustomCa below, so a caller can tell which roots were in
  // use.
  if (explicit_root) {
    auto built = std::move(builder).build();
    if (!built) {
      return std::unexpected(ClientBuildError(ClientBuildError::ExplicitTls{built.error()}));
    }
    return HttpClient::plain(std::move(*built), std::move(default_headers), suppress);
  }
  auto built = build_client_with_ca_policy(std::move(builder));
  if (!built) return std::unexpected(ClientBuildError(ClientBuildError::CustomCa{built.error()}));
  return HttpClient::plain(std::move(*built), std::move(default_headers), suppress);
}

HttpClientSettings with_named_pipe(HttpClientSettings settings, std::string path) {
  settings.named_pipe = std::move(path);
  return settings;
}

// Tries up to three builders and returns the first client that builds. Each build consumes its
// builder, so the settings are copied for the first attempt and moved only into the second.
HttpClient build_client_with_ca_fallback(HttpClientSettings settings, bool disable_proxies) {
  HeaderMap default_headers = settings.default_headers.value_or(HeaderMap());
  settings.default_headers.reset();
  const bool suppress = settings.suppress_request_events;

  TransportBuilder first = apply_client_settings(settings);
  if (disable_proxies) first.no_proxy();
  auto built = build_client_with_ca_policy(std::move(first));
  if (built) return HttpClient::plain(std::move(*built), std::move(default_headers), suppress);

  // Sent before the second attempt, so it is recorded even if that attempt fails too. It carries
  // only a fixed event name; the error text goes into the next event.
  utils::events::emit("ulvan_otel.log_only", utils::events::Level::Warn,
                      "HTTP client fell back to system root certificates",
                      {{"event.name", "ulvan.http_client.custom_ca_fallback"}});
  utils::events::emit(events_target, utils::events::Level::Warn,
                      "failed to build HTTP client with custom CA",
                      {{"error", built.error().display()}});

  TransportBuilder second = apply_client_settings(std::move(settings));
  if (disable_proxies) second.no_proxy();
  auto fallback = std::move(second).build();
  if (fallback)
    return HttpClient::plain(std::move(*fallback), std::move(default_headers), suppress);

  utils::events::emit(events_target, utils::events::Level::Warn,
                      "failed to build fallback HTTP client",
                      {{"error", fallback.error().display()}});
  auto last = TransportBuilder().build();
  // The return type has no room for an error, so a failure of the bare default builder ends the
  // process.
  if (!last) {
    std::fputs("the HTTP transport's default client could not be built\n", stderr);
    std::abort();
  }
  return HttpClient::plain(std::move(*last), std::move(default_headers), suppress);
}

// Returns a value on every path here; the expected type only matches the signature of the other
// builder.
std::expected<HttpClient, ClientBuildError> build_http_client(const HttpClientSettings& settings,
                                                              const ClientContext& context,
                                                              RouteClass route_class) {
  return HttpClient::route_aware(RouteAwareClientPool::create(context, settings, route_class));
}

}  // namespace http_client
