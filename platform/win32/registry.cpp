#include "platform/registry.hpp"

#include "platform/win32/win32_support.hpp"

namespace platform {

Result<void> get_registry_value(RegistryRoot root, const std::u16string& subkey,
                                const std::u16string& value_name, std::uint32_t flags,
                                std::uint32_t* type, std::byte* data, std::uint32_t* size) {
  if (root != RegistryRoot::current_user) return fail(win32_error::invalid_parameter);
  DWORD value_type = 0;
  DWORD bytes = size != nullptr ? *size : 0;
  const LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, win32::wide_pointer(subkey.c_str()),
                                        win32::wide_pointer(value_name.c_str()), flags, &value_type,
                                        data, size != nullptr ? &bytes : nullptr);
  if (size != nullptr) *size = bytes;
  if (type != nullptr) *type = value_type;
  if (status != ERROR_SUCCESS) return fail(static_cast<std::uint32_t>(status));
  return {};
}

}  // namespace platform
