#pragma once
// What the program body hands the setup flow: the dialog channel, the interface language the
// dialog reported, the clock and the runtime the flow runs on, whose loop the HTTP transport
// shares.

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/system.hpp"
#include "release-setup/dialog/dialog_channel.hpp"
#include "utils/runtime.hpp"

namespace release_setup {

// The system time in 100-nanosecond units since 1601-01-01 UTC, as Windows counts it.
struct Clock {
  std::function<std::uint64_t()> now = platform::get_system_time_precise_as_file_time;
};

// How long the release fetches may take. The program keeps these; only tests shorten them,
// to reach a deadline without waiting for it.
struct FetchDeadlines {
  std::chrono::steady_clock::duration manifest = std::chrono::seconds(2);
  std::chrono::steady_clock::duration documents = std::chrono::seconds(180);
};

struct SetupContext {
  dialog::DialogChannel dialog;
  dialog::InterfaceLanguage language = dialog::InterfaceLanguage::Other;
  Clock clock;
  utils::Runtime& runtime;
  FetchDeadlines deadlines = {};
};

}  // namespace release_setup
