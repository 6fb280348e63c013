#pragma once
// An HTTP header map: names folded to lower case, values as bytes, several values per name
// kept in the order they were added. A value may be marked sensitive (a secret that must not
// follow a request to another origin when the client strips such values).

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
  void append(std::string_view name, std::string value, bool sensitive = false);
  // Removes every value of `name`, then appends `value`.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);

  bool contains(std::string_view name) const;
  // The first value of `name`, or nothing.
  const std::string* get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // Whether the value at `index` of `entries()` is marked sensitive.
  bool sensitive_at(std::size_t index) const { return sensitive_[index]; }
  // Whether any value of `name` is marked sensitive.
  bool has_sensitive_value(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<Entry> entries_;
  std::vector<bool> sensitive_;  // one mark per entry
};

// For events and test messages: "{name: value, ...}".
std::string debug_text(const HeaderMap& headers);

}  // namespace http_client
