#pragma once
// An HTTP header map: names folded to lower case, values as bytes, several values per name
// kept in the order they were added.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_client {

// A non-empty token of RFC 9110 (the characters a header field name may hold).
bool is_header_name(std::string_view name);
// Horizontal tab, 0x20 to 0x7E and 0x80 to 0xFF only.
bool is_header_value(std::string_view value);

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // `name` is folded to lower case.
  void append(std::string_view name, std::string value);
  // Removes every value of `name`, then appends `value`.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);

  bool contains(std::string_view name) const;
  // The first value of `name`, or nothing.
  const std::string* get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<Entry> entries_;
};

// For events and test messages: "{name: value, ...}".
std::string debug_text(const HeaderMap& headers);

}  // namespace http_client
