/*
 * Copies variables out of the process environment, one by name or all as name and value pairs.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {

std::optional<std::string> get_environment_variable(std::string_view name) {
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

EnvironmentBlock current_environment() {
  EnvironmentBlock block;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    const char* equals = std::strchr(text, '=');
    // Splitting at the first '=' leaves later ones in the value: A=b=c gives A and b=c.
    if (equals == nullptr) continue;
    block.emplace_back(std::string(text, equals), std::string(equals + 1));
  }
  return block;
}

bool same_environment_name(std::string_view a, std::string_view b) {
  // Case counts: Path and PATH differ.
  return a == b;
}

}  // namespace platform
