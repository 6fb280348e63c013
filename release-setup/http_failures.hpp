#pragma once
// An HTTP answer whose status the caller does not accept, as a setup code.

#include "http-client/response.hpp"
#include "release-setup/setup_codes.hpp"

namespace release_setup {

// `failure_from_status` on the response: 407 gives 21; 403 gives 22 with "cf-ray", else 21;
// anything else 25.
SetupFailure failure_from_response(const http_client::HttpResponse& response);

}  // namespace release_setup
