// The shipped program's entry and flow with the release fetches' deadlines taken from the
// environment, so that the end-to-end tests reach a deadline without waiting for it:
//   KIV_TEST_MANIFEST_DEADLINE_MS   the manifest fetch's (unset: the program's own)
//   KIV_TEST_DOCUMENTS_DEADLINE_MS  the legal texts' (unset: the program's own)
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "release-setup/bootstrap.hpp"
#include "release-setup/setup_flow.hpp"

namespace {

namespace asio = boost::asio;
using release_setup::SetupContext;
using release_setup::SetupOutcome;

void take_deadline(const char* variable, std::chrono::steady_clock::duration& deadline) {
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
    deadline = std::chrono::milliseconds(std::stoll(value));
  }
}

asio::awaitable<SetupOutcome> flow_with_deadlines(const SetupContext& context) {
  SetupContext shortened = context;
  take_deadline("KIV_TEST_MANIFEST_DEADLINE_MS", shortened.deadlines.manifest);
  take_deadline("KIV_TEST_DOCUMENTS_DEADLINE_MS", shortened.deadlines.documents);
  // Made apart from its co_await, where GCC 12 mishandles the temporary.
  auto flow = release_setup::run_bootstrap(shortened);
  co_return co_await std::move(flow);
}

}  // namespace

int main() {
  return release_setup::program_main(flow_with_deadlines);
}
