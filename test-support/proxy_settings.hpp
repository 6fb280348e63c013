#pragma once
// The current user's proxy settings, as the system keeps them, for the time of a test: on
// Windows the connection settings of the Internet options (the old ones come back at the
// end), on POSIX the stand-in's values in a temporary profile (USERPROFILE points at it
// meanwhile). Throws when the settings cannot be stored.

#include <memory>
#include <string>

namespace test_support {

struct ProxySettings {
  bool auto_detect = false;
  std::string auto_config_url{};  // empty: none
  bool use_proxy = false;         // the static proxy list is in force
  std::string proxy{};            // the list, kept even when not in force
  std::string bypass{};
};

class ScopedProxySettings {
 public:
  explicit ScopedProxySettings(const ProxySettings& settings);
  ~ScopedProxySettings();
  ScopedProxySettings(const ScopedProxySettings&) = delete;
  ScopedProxySettings& operator=(const ScopedProxySettings&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace test_support
