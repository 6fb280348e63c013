/*
 * Nests three variant-based errors: a ClientBuildError fits inside a RouteClientSetupError, which
 * fits inside an HttpClientError. Each owns its payload by value and implements ErrorObject, so
 * one failure can be printed, walked link by link through source(), or matched by type through
 * value(). classify_http_failure reduces the outermost error to a single HttpFailureClass.
 */
#pragma once
// Every failure of the HTTP client as one value, and its coarse class for the caller.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "http-client/custom_ca_error.hpp"
#include "http-client/error_chain.hpp"
#include "http-client/network_policy.hpp"
#include "http-client/transport_error.hpp"

namespace http_client {

// The class of traffic a route-aware pool serves.
enum class RouteClass : std::uint8_t { Auth = 0, Api = 1, WebSocket = 2, Other = 3 };
std::string_view display_text(RouteClass route_class);  // "auth", "api", "wss", "other"
std::string_view debug_name(RouteClass route_class);    // "Auth", ...

// Why one transport client could not be built.
class ClientBuildError final : public ErrorObject {
 public:
  struct CustomCa {
    CustomCaError error;
  };
  struct ExplicitTls {
    TransportError error;
  };
  struct InvalidProxyConfig {
    RouteClass route_class = RouteClass::Other;
  };
  using Variant = std::variant<CustomCa, ExplicitTls, InvalidProxyConfig>;

  template <class V>
  ClientBuildError(V value) : value_(std::move(value)) {}
  const Variant& value() const { return value_; }

  std::string display() const override;
  std::string debug() const override;
  const ErrorObject* source() const override;

 private:
  Variant value_;
};

// How the blocking task that built a transport client failed.
class TaskFailure final : public ErrorObject {
 public:
  enum class Kind { Panicked, Cancelled };
  explicit TaskFailure(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  // debug() is not overridden and falls back to this text, so a BuildTask failure debugs as
  // "BuildTask(task panicked)".
  std::string display() const override;

 private:
  Kind kind_;
  std::string detail_;
};

// Why a hop's route could not be resolved or its client built.
class RouteClientSetupError final : public ErrorObject {
 public:
  struct Resolve {
    IoError error;
  };
  struct Build {
    ClientBuildError error;
  };
  struct BuildTask {
    TaskFailure error;
  };
  using Variant = std::variant<Resolve, Build, BuildTask>;

  template <class V>
  RouteClientSetupError(V value) : value_(std::move(value)) {}
  const Variant& value() const { return value_; }

  std::string display() const override;
  std::string debug() const override;
  const ErrorObject* source() const override;

 private:
  Variant value_;
};

class HttpClientError final : public ErrorObject {
 public:
  struct Policy {
    NetworkPolicyError error;
  };
  struct Request {
    TransportError error;
  };
  struct Route {
    RouteClientSetupError error;
  };
  // Unlike RouteClientSetupError::Build, this concerns the request and not the client. It carries
  // only a text, so the chain of causes ends at it.
  struct Build {
    std::string message;
  };
  struct UnsupportedRedirectScheme {
    std::string scheme;
  };
  struct TooManyRedirects {};
  struct Timeout {};
  using Variant = std::variant<Policy, Request, Route, Build, UnsupportedRedirectScheme,
                               TooManyRedirects, Timeout>;

  template <class V>
  HttpClientError(V value) : value_(std::move(value)) {}
  const Variant& value() const { return value_; }

  // Returns null when another alternative is held. The pointer refers into this object, so it must
  // not outlive the error. Asking for a type that is not an alternative does not compile.
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }

  std::string display() const override;
  std::string debug() const override;
  const ErrorObject* source() const override;

 private:
  Variant value_;
};

// The numbers are spelled out and fit one byte. With Other at 255, a new class can take 5 without
// renumbering an existing one.
enum class HttpFailureClass : std::uint8_t {
  ProxyRoute = 0,
  Timeout = 1,
  ProxyAuthRequired = 2,
  Tls = 3,
  ProxyConfig = 4,
  Other = 255,
};
std::string_view debug_name(HttpFailureClass failure_class);

// An error with no recognised cause gives Other. A failed Resolve gives ProxyRoute unless its
// chain already pointed to TLS or proxy authorization.
HttpFailureClass classify_http_failure(const HttpClientError& error);

}  // namespace http_client
