/*
 * Turns the nested errors of the HTTP client into text, into a chain of causes and into one coarse
 * failure class. The display, debug and source methods mostly visit the held variant and delegate
 * to the error inside it. A wrapper that shows only an inner error object's text also skips that
 * object in source(), so a chain does not repeat the same text. classify_http_failure walks those
 * source() links first and falls back to the kind of route failure only when the walk finds
 * nothing.
 */
#include "http-client/error.hpp"

namespace http_client {

namespace {

// Merges several lambdas into one callable, so std::visit picks the branch by the type of the
// alternative held. Without a generic lambda among them, an alternative that has no branch is a
// compile error.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string_view display_text(RouteClass route_class) {
  switch (route_class) {
    case RouteClass::Auth:
      return "auth";
    case RouteClass::Api:
      return "api";
    case RouteClass::WebSocket:
      return "wss";
    case RouteClass::Other:
      return "other";
  }
  // Reached only by a value that matches no enumerator, such as a cast from 7. The switch has no
  // default, so a compiler can still warn when a new enumerator lacks a case.
  return "other";
}

// Not interchangeable with display_text: WebSocket gives "WebSocket" here and "wss" there.
std::string_view debug_name(RouteClass route_class) {
  switch (route_class) {
    case RouteClass::Auth:
      return "Auth";
    case RouteClass::Api:
      return "Api";
    case RouteClass::WebSocket:
      return "WebSocket";
    case RouteClass::Other:
      return "Other";
  }
  return "Other";
}

std::string_view debug_name(HttpFailureClass failure_class) {
  switch (failure_class) {
    case HttpFailureClass::ProxyRoute:
      return "ProxyRoute";
    case HttpFailureClass::Timeout:
      return "Timeout";
    case HttpFailureClass::ProxyAuthRequired:
      return "ProxyAuthRequired";
    case HttpFailureClass::Tls:
      return "Tls";
    case HttpFailureClass::ProxyConfig:
      return "ProxyConfig";
    case HttpFailureClass::Other:
      return "Other";
  }
  return "Other";
}

// --- ClientBuildError

std::string ClientBuildError::display() const {
  return std::visit(Overload{
                        [](const CustomCa& e) { return e.error.display(); },
                        [](const ExplicitTls& e) {
                          return "Failed to build HTTP client with explicit TLS configuration: " +
                                 e.error.display();
                        },
                        [](const InvalidProxyConfig& e) {
                          return "Failed to configure outbound proxy selected for " +
                                 std::string(display_text(e.route_class));
                        },
                    },
                    value_);
}

std::string ClientBuildError::debug() const {
  return std::visit(Overload{
                        [](const CustomCa& e) { return "CustomCa(" + e.error.debug() + ")"; },
                        [](const ExplicitTls& e) { return "ExplicitTls(" + e.error.debug() + ")"; },
                        [](const InvalidProxyConfig& e) {
                          // For RouteClass::Api this gives "InvalidProxyConfig { route_class: Api
                          // }".
                          return "InvalidProxyConfig { route_class: " +
                                 std::string(debug_name(e.route_class)) + " }";
                        },
                    },
                    value_);
}

// For ExplicitTls the chain ends here even though it holds a TransportError. classify_http_failure
// still reports Tls for it, through its branch for build failures.
const ErrorObject* ClientBuildError::source() const {
  // CustomCa is transparent; the other two name no cause.
  if (const auto* custom = std::get_if<CustomCa>(&value_)) return custom->error.source();
  return nullptr;
}

// --- TaskFailure

std::string TaskFailure::display() const {
  std::string text = kind_ == Kind::Panicked ? "task panicked" : "task was cancelled";
  // A panic with the detail "x" reads "task panicked: x"; an empty detail leaves out the colon as
  // well.
  if (!detail_.empty()) text += ": " + detail_;
  return text;
}

// --- RouteClientSetupError

std::string RouteClientSetupError::display() const {
  return std::visit(Overload{
                        [](const Resolve& e) {
                          return "failed to resolve the outbound proxy route: " + e.error.display();
                        },
                        [](const Build& e) { return e.error.display(); },
                        [](const BuildTask& e) {
                          return "HTTP transport construction task failed: " + e.error.display();
                        },
                    },
                    value_);
}

std::string RouteClientSetupError::debug() const {
  return std::visit(Overload{
                        [](const Resolve& e) { return "Resolve(" + e.error.debug() + ")"; },
                        [](const Build& e) { return "Build(" + e.error.debug() + ")"; },
                        [](const BuildTask& e) { return "BuildTask(" + e.error.debug() + ")"; },
                    },
                    value_);
}

// Resolve and BuildTask put a prefix before the inner text, so the inner error is the next link.
// Build shows the inner text unchanged and therefore passes on that error's own cause. The
// addresses taken here point into value_ and are valid only while this object lives unchanged.
const ErrorObject* RouteClientSetupError::source() const {
  // The explicit return types are needed: &e.error is a const IoError* in one branch and a const
  // TaskFailure* in another, while std::visit accepts a single result type.
  return std::visit(Overload{
                        [](const Resolve& e) -> const ErrorObject* { return &e.error; },
                        [](const Build& e) -> const ErrorObject* { return e.error.source(); },
                        [](const BuildTask& e) -> const ErrorObject* { return &e.error; },
                    },
                    value_);
}

// --- HttpClientError

std::string HttpClientError::display() const {
  // Literals and views are wrapped in std::string because each branch has to return the same type.
  return std::visit(
      Overload{
          [](const Policy& e) { return std::string(error_text(e.error)); },
          [](const Request& e) { return e.error.display(); },
          [](const Route& e) { return e.error.display(); },
          [](const Build& e) { return "failed to build route-aware request: " + e.message; },
          [](const UnsupportedRedirectScheme& e) {
            return "redirect target uses unsupported URL scheme: " + e.scheme;
          },
          [](const TooManyRedirects&) { return std::string("too many redirects"); },
          [](const Timeout&) { return std::string("route-aware request timed out"); },
      },
      value_);
}

std::string HttpClientError::debug() const {
  return std::visit(
      Overload{
          [](const Policy& e) { return "Policy(" + std::string(debug_name(e.error)) + ")"; },
          [](const Request& e) { return "Request(" + e.error.debug() + ")"; },
          [](const Route& e) { return "Route(" + e.error.debug() + ")"; },
          [](const Build& e) { return "Build(\"" + e.message + "\")"; },
          [](const UnsupportedRedirectScheme& e) {
            return "UnsupportedRedirectScheme(\"" + e.scheme + "\")";
          },
          [](const TooManyRedirects&) { return std::string("TooManyRedirects"); },
          [](const Timeout&) { return std::string("Timeout"); },
      },
      value_);
}

const ErrorObject* HttpClientError::source() const {
  // The generic lambda takes the alternatives that have no branch of their own; the exact types
  // win over it. A newly added alternative would land there and report no cause without any
  // compile error.
  return std::visit(Overload{
                        [](const Request& e) -> const ErrorObject* { return e.error.source(); },
                        [](const Route& e) -> const ErrorObject* { return e.error.source(); },
                        [](const auto&) -> const ErrorObject* { return nullptr; },
                    },
                    value_);
}

// --- classification

HttpFailureClass classify_http_failure(const HttpClientError& error) {
  // The first match wins, so the order matters: a timeout outranks a 407 status, both outrank
  // whatever the chain holds, and the route variant is consulted last.
  if (error.get<HttpClientError::Timeout>()) return HttpFailureClass::Timeout;
  if (const auto* request = error.get<HttpClientError::Request>()) {
    if (request->error.is_timeout()) return HttpFailureClass::Timeout;
    // 407 is HTTP's Proxy Authentication Required. Here the refusal arrived as a response; the
    // text comparison below handles one that arrived as an error.
    if (request->error.status() == 407) return HttpFailureClass::ProxyAuthRequired;
  }

  // The walk starts at the outermost error, not at its cause. A Request shows its TransportError's
  // text but skips that error in source(), so this first link is where the text gets compared.
  const ErrorObject* link = &error;
  while (link != nullptr) {
    if (dynamic_cast<const TlsError*>(link) != nullptr) return HttpFailureClass::Tls;
    // The whole text must be equal. A link that puts a prefix before this message does not match,
    // but its cause still can on a later turn.
    if (link->display() == "tunnel error: proxy authorization required") {
      return HttpFailureClass::ProxyAuthRequired;
    }
    // IoError::source() answers with the payload's cause and would step over the payload itself.
    // For an IoError that wraps a TlsError, this moves to the payload and the next turn returns
    // Tls.
    if (const auto* io = dynamic_cast<const IoError*>(link); io != nullptr && io->inner()) {
      link = io->inner();
      continue;
    }
    link = link->source();
  }

  if (const auto* route = error.get<HttpClientError::Route>()) {
    return std::visit(
        Overload{
            [](const RouteClientSetupError::Resolve&) { return HttpFailureClass::ProxyRoute; },
            [](const RouteClientSetupError::Build& build) {
              // Only InvalidProxyConfig counts as a proxy configuration failure. CustomCa and
              // ExplicitTls both become Tls, so a CA file that could not be read is a TLS failure
              // to the caller.
              return std::holds_alternative<ClientBuildError::InvalidProxyConfig>(
                         build.error.value())
                         ? HttpFailureClass::ProxyConfig
                         : HttpFailureClass::Tls;
            },
            [](const RouteClientSetupError::BuildTask&) { return HttpFailureClass::Other; },
        },
        route->error.value());
  }
  return HttpFailureClass::Other;
}

}  // namespace http_client
