#pragma once
// What every fuzz program shares: the input as text, and a check that stops the run with a
// message when an invariant breaks (libFuzzer keeps the input that did it).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first LF and the text after it (all of it and nothing without one).
inline std::pair<std::string_view, std::string_view> split_first_line(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return {text, {}};
  return {text.substr(0, lf), text.substr(lf + 1)};
}

[[noreturn]] inline void invariant_broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(condition)                               \
  do {                                                      \
    if (!(condition)) ::fuzz::invariant_broken(#condition); \
  } while (false)
