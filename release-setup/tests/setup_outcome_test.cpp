/*
 * Checks, mostly by tables, how the end of a setup run is turned into what others see: the process
 * exit code, the final reply to the dialog, and the failure chosen for an HTTP status or an error.
 * The functions are called with plain values, so no case depends on another.
 */
#include "release-setup/setup_outcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace release_setup {
namespace {

using dialog::Receipt;
using dialog::Reply;

// Flow codes 0 and 3 stand only if the dialog ended with the same number; otherwise the result is
// 1. Any other flow code passes through whatever the dialog says, as 14 does with 5.
TEST(ExitCode, SuccessAndCancelNeedTheDialogsWordAndFailuresWin) {
  struct Case {
    std::uint8_t flow;
    std::uint32_t dialog;
    std::uint8_t expected;
  };
  // 0x100 and 0x103: a 32-bit exit code whose low byte is 0 or 3 is still not 0 or 3.
  const Case cases[] = {
      {0, 0, 0},   {0, 1, 1}, {0, 3, 1},   {0, 0x100, 1},        {0, 0xC000000F, 1},
      {3, 3, 3},   {3, 0, 1}, {3, 1, 1},   {3, 0x103, 1},        {24, 0, 24},
      {24, 3, 24}, {1, 0, 1}, {14, 5, 14}, {11, 0xC0000009, 11}, {255, 0, 255},
  };
  for (const auto& c : cases) {
    // The plus promotes the 8-bit code to int, which would otherwise print as a character.
    EXPECT_EQ(exit_code(c.flow, c.dialog), c.expected) << +c.flow << " with dialog " << c.dialog;
  }
}

TEST(FinalReply, StopsBecomeBareRepliesAndTheFloorStopIsNamed) {
  // Older also exits with 14, so the code text is what tells the two stops apart.
  EXPECT_EQ(final_reply(BelowAcceptedRelease{}),
            (Reply{.exit = 14, .code = "below_accepted_release", .receipt = {}, .space = {}}));
  EXPECT_EQ(final_reply(SetupFailure::Integrity), Reply{.exit = 24});
  EXPECT_EQ(final_reply(SetupFailure::Older), Reply{.exit = 14});

  const Reply full{.exit = 0,
                   .code = "",
                   .receipt = Receipt{.already_installed = true, .cleanup_pending = false},
                   .space = {}};
  EXPECT_EQ(final_reply(full), full);
  const Reply shortage{.exit = 11, .code = {}, .receipt = {}, .space = {{700, 5}}};
  EXPECT_EQ(final_reply(shortage), shortage);
}

// Has just the two members the test needs for failure_from_status. Names are compared exactly,
// case included, unlike in HTTP, so the table has to keep cf-ray in lower case.
struct FakeResponse {
  std::uint16_t code;
  std::vector<std::string> headers;
  std::uint16_t status() const { return code; }
  bool has_header(std::string_view name) const {
    for (const auto& header : headers) {
      if (header == name) return true;
    }
    return false;
  }
};

TEST(FailureFromStatus, ProxyRestrictionOrManifest) {
  struct Case {
    FakeResponse response;
    SetupFailure expected;
  };
  // The header matters only for 403: with cf-ray it means Restricted, without it Proxy. A 407 is
  // Proxy either way, and the other statuses give Manifest, even 200.
  const Case cases[] = {
      {{407, {}}, SetupFailure::Proxy},
      {{407, {"cf-ray"}}, SetupFailure::Proxy},
      {{403, {"cf-ray"}}, SetupFailure::Restricted},
      {{403, {"server"}}, SetupFailure::Proxy},
      {{404, {"cf-ray"}}, SetupFailure::Manifest},
      {{500, {}}, SetupFailure::Manifest},
      {{200, {}}, SetupFailure::Manifest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_from_status(c.response), c.expected) << c.response.code;
  }
}

TEST(SetupErrorCode, DeadlineIsOfflineCarriedFailureStandsElseManifest) {
  struct Case {
    SetupError error;
    SetupFailure expected;
    std::string_view text;
  };
  // The last three errors share the Manifest code, so only their text keeps them apart.
  const Case cases[] = {
      {{SetupError::Deadline{}}, SetupFailure::Offline, "deadline expired"},
      {{SetupFailure::Interrupted}, SetupFailure::Interrupted, "Interrupted"},
      {{SetupFailure::Proxy}, SetupFailure::Proxy, "Proxy"},
      {{SetupFailure::Other}, SetupFailure::Other, "Other"},
      {{SetupMessage::ManifestUnavailable}, SetupFailure::Manifest, "manifest_unavailable"},
      {{SetupError::Json{utils::JsonReadError::Malformed}},
       SetupFailure::Manifest,
       utils::describe(utils::JsonReadError::Malformed)},
      {{SetupError::ClientBuild{
           http_client::ClientBuildError::InvalidProxyConfig{http_client::RouteClass::Other}}},
       SetupFailure::Manifest,
       "Failed to configure outbound proxy selected for other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(setup_error_code(c.error), c.expected);
    EXPECT_EQ(describe(c.error), c.text);
  }
}

}  // namespace
}  // namespace release_setup
