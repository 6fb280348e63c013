#include "platform/named_pipe.hpp"

#include <string>

#include "platform/win32/named_pipe_state.hpp"
#include "platform/win32/win32_support.hpp"
// after windows.h, which it needs
#include <sddl.h>

namespace platform {

NamedPipeInstance::State::~State() {
  if (pending) {
    // The system writes into `overlapped` until the cancelled connect has finished.
    ::CancelIoEx(pipe, &overlapped);
    DWORD ignored = 0;
    ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
  }
  if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
  if (event != nullptr) ::CloseHandle(event);
}

namespace {

std::wstring wide_name(std::u16string_view name) {
  return std::wstring(reinterpret_cast<const wchar_t*>(name.data()), name.size());
}

// Starts waiting for a client; true when one is connected already.
Result<bool> begin_connect(NamedPipeInstance::State& state) {
  if (state.event == nullptr) {
    state.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state.event == nullptr) return win32::fail_last();
  }
  ::ResetEvent(state.event);
  state.overlapped = OVERLAPPED{};
  state.overlapped.hEvent = state.event;
  if (::ConnectNamedPipe(state.pipe, &state.overlapped)) {
    state.connected = true;
    return true;
  }
  switch (const DWORD error = ::GetLastError()) {
    case ERROR_IO_PENDING:
      state.pending = true;
      return false;
    case ERROR_PIPE_CONNECTED:
      // The client came between creation and the connect.
      state.connected = true;
      return true;
    default:
      return fail(error);
  }
}

// "D:P(A;;GA;;;<SID>)": a protected DACL with one entry, all access for the SID of the
// process token's user; nothing inherited, nobody else.
struct CurrentUserOnly {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{};
  CurrentUserOnly() = default;
  CurrentUserOnly(const CurrentUserOnly&) = delete;
  CurrentUserOnly& operator=(const CurrentUserOnly&) = delete;
  ~CurrentUserOnly() {
    if (descriptor != nullptr) ::LocalFree(descriptor);
  }
};

Result<void> describe_current_user_only(CurrentUserOnly& security) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return win32::fail_last();
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  const BOOL got = ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  const Error token_error = win32::last_error();
  ::CloseHandle(token);
  if (!got) return std::unexpected(token_error);
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR sid_text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &sid_text)) return win32::fail_last();
  const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid_text) + L")";
  ::LocalFree(sid_text);
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &security.descriptor, nullptr)) {
    return win32::fail_last();
  }
  security.attributes.nLength = sizeof security.attributes;
  security.attributes.lpSecurityDescriptor = security.descriptor;
  security.attributes.bInheritHandle = FALSE;
  return {};
}

}  // namespace

NamedPipeInstance::NamedPipeInstance() = default;
NamedPipeInstance::NamedPipeInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
NamedPipeInstance::NamedPipeInstance(NamedPipeInstance&&) noexcept = default;
NamedPipeInstance& NamedPipeInstance::operator=(NamedPipeInstance&&) noexcept = default;
NamedPipeInstance::~NamedPipeInstance() = default;

bool NamedPipeInstance::connected() const {
  return state_ != nullptr && state_->connected;
}

NativeHandle NamedPipeInstance::handle() const {
  if (state_ == nullptr) return invalid_native_handle;
  return win32::to_native(state_->pipe);
}

Handle NamedPipeInstance::release_connection() {
  if (state_ == nullptr || !state_->connected || state_->pipe == INVALID_HANDLE_VALUE) {
    return Handle{};
  }
  Handle connection(win32::to_native(state_->pipe));
  state_->pipe = INVALID_HANDLE_VALUE;
  return connection;
}

Result<NamedPipeInstance> create_named_pipe(std::u16string_view name, std::uint32_t open_mode,
                                            std::uint32_t mode, std::uint32_t max_instances,
                                            std::uint32_t out_buffer_size,
                                            std::uint32_t in_buffer_size,
                                            std::uint32_t default_timeout_ms,
                                            PipeSecurity security) {
  CurrentUserOnly own;
  if (security == PipeSecurity::current_user_only) {
    if (auto described = describe_current_user_only(own); !described) {
      return std::unexpected(described.error());
    }
  }
  auto state = std::make_unique<NamedPipeInstance::State>();
  // Waiting for the client never blocks, whatever the caller's mode says. The instance listens
  // from here on: a client may connect before anybody waits for one.
  const std::wstring pipe_name = wide_name(name);
  state->pipe =
      ::CreateNamedPipeW(pipe_name.c_str(), open_mode | FILE_FLAG_OVERLAPPED, mode, max_instances,
                         out_buffer_size, in_buffer_size, default_timeout_ms,
                         security == PipeSecurity::current_user_only ? &own.attributes : nullptr);
  if (state->pipe == INVALID_HANDLE_VALUE) return win32::fail_last();
  return NamedPipeInstance(std::move(state));
}

Result<bool> connect_named_pipe(NamedPipeInstance& instance) {
  NamedPipeInstance::State* state = instance.state();
  if (state == nullptr || state->pipe == INVALID_HANDLE_VALUE) {
    return fail(win32_error::invalid_handle);
  }
  if (state->connected) return true;
  if (!state->pending) return begin_connect(*state);
  DWORD ignored = 0;
  if (::GetOverlappedResult(state->pipe, &state->overlapped, &ignored, FALSE)) {
    state->pending = false;
    state->connected = true;
    return true;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_IO_INCOMPLETE) return false;
  state->pending = false;
  // A client that came and went before we looked: wait for the next one.
  if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
    ::DisconnectNamedPipe(state->pipe);
    return begin_connect(*state);
  }
  return fail(error);
}

Result<Handle> open_named_pipe(std::u16string_view name) {
  const std::wstring pipe_name = wide_name(name);
  HANDLE pipe = ::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return win32::fail_last();
  return Handle(win32::to_native(pipe));
}

}  // namespace platform
