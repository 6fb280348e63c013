// Display texts and classes of constructed client errors; real transport failures are
// classified in the integration tests.

#include <gtest/gtest.h>

#include "http-client/error.hpp"

namespace http_client {
namespace {

// The cause ends up two levels deep, inside an I/O error of kind Other that itself sits inside a
// transport error of kind Connect. Neither wrapper names a class, so the tests that use this
// helper pass only if the classification looks through both of them.
TransportError connect_error(ErrorPtr cause) {
  return TransportError(TransportError::Kind::Connect,
                        share_error(IoError::with_inner(IoErrorKind::Other, std::move(cause))));
}

// Wraps a build error the way a failed client construction arrives: as the Build alternative of a
// route setup error, which in turn is the Route alternative of the client error. The outer shape
// is the same for each caller, so differences in the result come from the ClientBuildError inside.
HttpClientError route_build(ClientBuildError error) {
  return HttpClientError(HttpClientError::Route{
      RouteClientSetupError(RouteClientSetupError::Build{std::move(error)})});
}

// Rows that share an outer shape but differ inside show what decides the class. A Connect error
// around TunnelError(407) gives ProxyAuthRequired, the same wrapping around TunnelError(502) gives
// Other, and around a TlsError it gives Tls.
TEST(HttpFailureClass, EachErrorShapeHasItsClass) {
  // Built by hand, so no file is read. The "custom CA" row copies it, and the class expected there
  // is Tls although the error travels inside a route error.
  const CustomCaError bad_bundle(CustomCaError::InvalidCaFile{"SSL_CERT_FILE", "/ca.pem",
                                                              "no certificates found in PEM file"});
  // Rows are filled by position: name, error, expected class. A time-out counts whether the
  // transport error's own kind says so or just an I/O error of kind TimedOut below a Request error
  // does.
  const struct {
    const char* name;
    HttpClientError error;
    HttpFailureClass expected;
  } cases[] = {
      {"deadline", HttpClientError(HttpClientError::Timeout{}), HttpFailureClass::Timeout},
      {"transport timeout",
       HttpClientError(HttpClientError::Request{TransportError(
           TransportError::Kind::Timeout, share_error(IoError::of_kind(IoErrorKind::TimedOut)))}),
       HttpFailureClass::Timeout},
      {"I/O time-out among the causes",
       HttpClientError(HttpClientError::Request{TransportError(
           TransportError::Kind::Request, share_error(IoError::of_kind(IoErrorKind::TimedOut)))}),
       HttpFailureClass::Timeout},
      {"status 407",
       HttpClientError(HttpClientError::Request{TransportError::status_error(407, "")}),
       HttpFailureClass::ProxyAuthRequired},
      {"status 403",
       HttpClientError(HttpClientError::Request{TransportError::status_error(403, "")}),
       HttpFailureClass::Other},
      {"tunnel refused with 407 inside an I/O error",
       HttpClientError(HttpClientError::Request{connect_error(share_error(TunnelError(407)))}),
       HttpFailureClass::ProxyAuthRequired},
      {"tunnel refused otherwise",
       HttpClientError(HttpClientError::Request{connect_error(share_error(TunnelError(502)))}),
       HttpFailureClass::Other},
      {"certificate error inside an I/O error",
       HttpClientError(HttpClientError::Request{
           connect_error(share_error(TlsError(TlsError::Kind::CertificateUntrusted, 10)))}),
       HttpFailureClass::Tls},
      {"refused connection",
       HttpClientError(HttpClientError::Request{
           TransportError(TransportError::Kind::Connect, share_error(IoError::from_os(111)))}),
       HttpFailureClass::Other},
      {"route not resolved",
       HttpClientError(HttpClientError::Route{RouteClientSetupError(
           RouteClientSetupError::Resolve{IoError::of_kind(IoErrorKind::Other)})}),
       HttpFailureClass::ProxyRoute},
      {"custom CA", route_build(ClientBuildError(ClientBuildError::CustomCa{bad_bundle})),
       HttpFailureClass::Tls},
      {"explicit TLS",
       route_build(ClientBuildError(
           ClientBuildError::ExplicitTls{TransportError(TransportError::Kind::Builder, nullptr)})),
       HttpFailureClass::Tls},
      {"invalid proxy",
       route_build(ClientBuildError(ClientBuildError::InvalidProxyConfig{RouteClass::Other})),
       HttpFailureClass::ProxyConfig},
      {"construction task",
       HttpClientError(HttpClientError::Route{RouteClientSetupError(
           RouteClientSetupError::BuildTask{TaskFailure(TaskFailure::Kind::Cancelled)})}),
       HttpFailureClass::Other},
      {"policy", HttpClientError(HttpClientError::Policy{NetworkPolicyError::Revoked}),
       HttpFailureClass::Other},
      {"header", HttpClientError(HttpClientError::Build{"invalid HTTP header name"}),
       HttpFailureClass::Other},
      {"redirects", HttpClientError(HttpClientError::TooManyRedirects{}), HttpFailureClass::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The debug text is printed on a mismatch and shows the nesting, which the row's name alone
    // doesn't.
    EXPECT_EQ(classify_http_failure(c.error), c.expected) << c.error.debug();
  }
}

// The texts are compared whole, so a changed prefix fails as well as a changed detail. Build, for
// example, puts "failed to build route-aware request: " before its detail, while Policy shows the
// policy error's text with nothing added.
TEST(HttpClientError, DisplayTextsAndTransparentCauses) {
  const struct {
    HttpClientError error;
    std::string text;
  } cases[] = {
      {HttpClientError(HttpClientError::Policy{NetworkPolicyError::Revoked}),
       "application network permission was revoked"},
      {HttpClientError(HttpClientError::Build{"invalid HTTP header name"}),
       "failed to build route-aware request: invalid HTTP header name"},
      {HttpClientError(HttpClientError::UnsupportedRedirectScheme{"ftp"}),
       "redirect target uses unsupported URL scheme: ftp"},
      {HttpClientError(HttpClientError::TooManyRedirects{}), "too many redirects"},
      {HttpClientError(HttpClientError::Timeout{}), "route-aware request timed out"},
      {route_build(ClientBuildError(ClientBuildError::InvalidProxyConfig{RouteClass::Other})),
       "Failed to configure outbound proxy selected for other"},
      {HttpClientError(HttpClientError::Route{RouteClientSetupError(
           RouteClientSetupError::Resolve{IoError::with_message(IoErrorKind::Other, "gone")})}),
       "failed to resolve the outbound proxy route: gone"},
      {HttpClientError(HttpClientError::Route{RouteClientSetupError(
           RouteClientSetupError::BuildTask{TaskFailure(TaskFailure::Kind::Cancelled)})}),
       "HTTP transport construction task failed: task was cancelled"},
  };
  // No trace is needed here, because a failure prints both texts and they identify the row.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);

  // A transport error shows itself and answers its own cause, not itself.
  const TransportError transport = connect_error(share_error(TunnelError(407)));
  // The transport error is copied into the request, so the original stays usable for the
  // comparison below.
  const HttpClientError request(HttpClientError::Request{transport});
  EXPECT_EQ(request.display(), transport.display());
  // A fatal check, since the next line dereferences the pointer.
  ASSERT_NE(request.source(), nullptr);
  // Had the request named the transport error as its source, this text would equal
  // request.display() and a printed chain of causes would show the same error twice.
  EXPECT_EQ(request.source()->display(), "tunnel error: proxy authorization required");
}

}  // namespace
}  // namespace http_client
