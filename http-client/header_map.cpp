/*
 * Keeps headers in two parallel lists, the entries in insertion order and one sensitive mark per
 * entry, which append and remove must change together. Stored names are lower case, so a lookup
 * folds only the name it is given and scans from the front. The syntax checks are separate
 * functions that append and set do not call.
 */
#include "http-client/header_map.hpp"

#include <algorithm>

#include "utils/ascii.hpp"

namespace http_client {

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Stored names are lower-case already (append folds them).
bool same_name(std::string_view stored, std::string_view name) {
  // This form of std::equal compares lengths too, so "accept" does not match "accept-encoding".
  return std::equal(stored.begin(), stored.end(), name.begin(), name.end(),
                    [](char a, char b) { return a == utils::ascii_lower(b); });
}

}  // namespace

bool is_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_tchar(static_cast<unsigned char>(c));
  });
}

bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and fail
    // the range test.
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0x09 || (byte >= 0x20 && byte != 0x7F);
  });
}

void HeaderMap::append(std::string_view name, std::string value, bool sensitive) {
  entries_.emplace_back(utils::ascii_lower(name), std::move(value));
  sensitive_.push_back(sensitive);
}

// Leaves exactly one value, at the end of the list and not marked sensitive, even if a removed
// value was.
void HeaderMap::set(std::string_view name, std::string value) {
  remove(name);
  append(name, std::move(value));
}

void HeaderMap::remove(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (same_name(entries_[i].first, name)) continue;
    // Skips moving an entry onto itself. Removing "a" from a, b, a, c moves b to 0 and c to 1, and
    // both lists are cut to 2.
    if (kept != i) {
      entries_[kept] = std::move(entries_[i]);
      sensitive_[kept] = sensitive_[i];
    }
    ++kept;
  }
  entries_.resize(kept);
  sensitive_.resize(kept);
}

bool HeaderMap::has_sensitive_value(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (sensitive_[i] && same_name(entries_[i].first, name)) return true;
  }
  return false;
}

bool HeaderMap::contains(std::string_view name) const {
  return get(name) != nullptr;
}

const std::string* HeaderMap::get(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (same_name(entry.first, name)) return &entry.second;
  }
  return nullptr;
}

// The views point into the stored strings, so they must not be used after the map changes.
std::vector<std::string_view> HeaderMap::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const Entry& entry : entries_) {
    if (same_name(entry.first, name)) found.emplace_back(entry.second);
  }
  return found;
}

std::string debug_text(const HeaderMap& headers) {
  std::string text = "{";
  for (const auto& [name, value] : headers.entries()) {
    if (text.size() > 1) text += ", ";
    text += '"' + name + "\": \"" + value + '"';
  }
  return text + "}";
}

}  // namespace http_client
