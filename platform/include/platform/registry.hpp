#pragma once
// Registry reads at the level of RegGetValueW. On POSIX the hive of HKEY_CURRENT_USER is a tree
// of files under the user's profile (see the POSIX back end).

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace platform {

enum class RegistryRoot : std::uint8_t {
  current_user,  // HKEY_CURRENT_USER
};

namespace registry_type {
inline constexpr std::uint32_t none = 0;       // REG_NONE
inline constexpr std::uint32_t sz = 1;         // REG_SZ
inline constexpr std::uint32_t expand_sz = 2;  // REG_EXPAND_SZ
inline constexpr std::uint32_t binary = 3;     // REG_BINARY
inline constexpr std::uint32_t dword = 4;      // REG_DWORD
inline constexpr std::uint32_t multi_sz = 7;   // REG_MULTI_SZ
inline constexpr std::uint32_t qword = 11;     // REG_QWORD
}  // namespace registry_type

namespace registry_flag {
inline constexpr std::uint32_t rt_reg_none = 0x1;
inline constexpr std::uint32_t rt_reg_sz = 0x2;
inline constexpr std::uint32_t rt_reg_expand_sz = 0x4;
inline constexpr std::uint32_t rt_reg_binary = 0x8;
inline constexpr std::uint32_t rt_reg_dword = 0x10;
inline constexpr std::uint32_t rt_reg_multi_sz = 0x20;
inline constexpr std::uint32_t rt_reg_qword = 0x40;
inline constexpr std::uint32_t rt_any = 0xffff;
inline constexpr std::uint32_t subkey_wow6464key = 0x10000;
inline constexpr std::uint32_t subkey_wow6432key = 0x20000;
inline constexpr std::uint32_t noexpand = 0x10000000;
}  // namespace registry_flag

// RegGetValueW. `data` may be null to ask for the size alone; `size` holds the buffer's size in
// bytes on entry and the data's size on return, also when the buffer is too small (234).
// String data arrives as UTF-16LE with its terminating NUL; without `noexpand` a REG_EXPAND_SZ
// value is expanded and counts as REG_SZ. `type` may be null.
Result<void> get_registry_value(RegistryRoot root, const std::u16string& subkey,
                                const std::u16string& value_name, std::uint32_t flags,
                                std::uint32_t* type, std::byte* data, std::uint32_t* size);

}  // namespace platform
