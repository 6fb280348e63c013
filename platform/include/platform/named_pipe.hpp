#pragma once
// Named pipes "\\.\pipe\NAME" at the level of CreateNamedPipeW, ConnectNamedPipe and the
// client's open. On POSIX a pipe is a Unix domain stream socket in a directory private to the
// user: one listening socket stands for all server instances of a name, and waiting for a
// client is accepting one.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

namespace pipe_open_mode {
inline constexpr std::uint32_t access_duplex = 0x00000003;
inline constexpr std::uint32_t first_pipe_instance = 0x00080000;
inline constexpr std::uint32_t overlapped = 0x40000000;
}  // namespace pipe_open_mode

namespace pipe_mode {
inline constexpr std::uint32_t type_byte = 0x00000000;
inline constexpr std::uint32_t readmode_byte = 0x00000000;
inline constexpr std::uint32_t wait = 0x00000000;
inline constexpr std::uint32_t reject_remote_clients = 0x00000008;
}  // namespace pipe_mode

inline constexpr std::uint32_t pipe_unlimited_instances = 255;

// lpSecurityAttributes: the system's default security (every local account may open the
// pipe), or a descriptor whose DACL grants access to the current user's token SID alone. On
// POSIX the pipe directory is the user's own either way.
enum class PipeSecurity { system_default, current_user_only };

// One server instance of a named pipe. `handle()` is the instance's own handle (on POSIX the
// name's listening socket until a client is connected, then the connection). Closing the last
// unconnected instance of a name removes the name.
class NamedPipeInstance {
 public:
  NamedPipeInstance();
  NamedPipeInstance(NamedPipeInstance&&) noexcept;
  NamedPipeInstance& operator=(NamedPipeInstance&&) noexcept;
  ~NamedPipeInstance();

  bool connected() const;
  NativeHandle handle() const;
  // Gives the connected handle to the caller (for registration with an I/O driver); the
  // instance no longer owns it. Invalid before a client connected.
  Handle release_connection();

  // The back end's own state.
  struct State;
  explicit NamedPipeInstance(std::unique_ptr<State> state);
  State* state() const { return state_.get(); }

 private:
  std::unique_ptr<State> state_;
};

// CreateNamedPipeW. A first instance (first_pipe_instance) of a name that exists fails with
// 5; on POSIX a socket file that accepts no connections is stale and is replaced. A name not
// of the pipe form gives 123, one too long for a socket address 206.
Result<NamedPipeInstance> create_named_pipe(std::u16string_view name, std::uint32_t open_mode,
                                            std::uint32_t mode, std::uint32_t max_instances,
                                            std::uint32_t out_buffer_size,
                                            std::uint32_t in_buffer_size,
                                            std::uint32_t default_timeout_ms,
                                            PipeSecurity security = PipeSecurity::system_default);

// ConnectNamedPipe in overlapped mode, never waiting: true when a client is connected (one
// that connected before the call included), false while none is (wait for the instance's
// handle to become readable, then call again).
Result<bool> connect_named_pipe(NamedPipeInstance& instance);

// The client's open of a pipe for reading and writing (CreateFileW on the pipe name). A name
// with no server instance gives 2.
Result<Handle> open_named_pipe(std::u16string_view name);

}  // namespace platform
