#pragma once
// The context a route-aware client is built with, kept whole in its pool.

#include <memory>

#include "http-client/network_policy.hpp"

namespace http_client {

class PolicyCookieStore;

struct ClientContext {
  NetworkPolicyHandle policy;
  std::shared_ptr<PolicyCookieStore> cookie_jar;  // replaces the settings' store in route clients
  bool system_proxy_routing = false;              // each hop asks the system proxy facility
  bool strip_sensitive_on_redirect = false;
};

}  // namespace http_client
