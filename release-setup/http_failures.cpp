#include "release-setup/http_failures.hpp"

#include <cstdint>
#include <string_view>

#include "release-setup/setup_outcome.hpp"

namespace release_setup {
namespace {

// What the status rule reads of a response.
struct ResponseStatus {
  const http_client::HttpResponse& response;
  std::uint16_t status() const { return static_cast<std::uint16_t>(response.status()); }
  bool has_header(std::string_view name) const { return response.headers().contains(name); }
};

}  // namespace

SetupFailure failure_from_response(const http_client::HttpResponse& response) {
  return failure_from_status(ResponseStatus{response});
}

}  // namespace release_setup
