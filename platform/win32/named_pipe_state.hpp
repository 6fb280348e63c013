#pragma once
// The Win32 pipe instance, shared by the plain calls and the loop-driven stream.

#include "platform/named_pipe.hpp"
#include "platform/win32/win32_support.hpp"

namespace platform {

// The instance and, once somebody waits for its client through the plain calls, the
// overlapped connect with the event that reports it.
struct NamedPipeInstance::State {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  bool pending = false;
  bool connected = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();
};

}  // namespace platform
