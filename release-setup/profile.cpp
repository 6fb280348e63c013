/*
 * Turns the profile text into a Profile by walking a JsonCursor over the parsed document. Two
 * layouts are accepted, and both read_object and read_array hand each value to read_field, the one
 * place that ties a field to its type and its member. read_object finds the field by key and
 * tracks which ones it has met, while read_array finds it by position. The first error ends the
 * reading, so a partly filled Profile does not reach the caller.
 */
#include "release-setup/profile.hpp"

#include <array>
#include <optional>

namespace release_setup {

namespace {

using release_versions::Surface;
using utils::JsonCursor;
using utils::JsonReadError;

// The order is part of the array layout, since read_array casts a position to a Field: position 1
// is Surface. The values also index `seen` in read_object, so they must run from 0 without gaps.
enum class Field : std::size_t { Manifest, Surface, Registration, Arguments, Receipt };
// Must equal the number of enumerators: it sizes `seen` and sets the array length that read_array
// insists on.
constexpr std::size_t field_count = 5;

std::optional<Field> field_named(std::string_view key) {
  if (key == "manifest") return Field::Manifest;
  if (key == "surface") return Field::Surface;
  if (key == "registration") return Field::Registration;
  if (key == "arguments") return Field::Arguments;
  if (key == "receipt") return Field::Receipt;
  return std::nullopt;
}

// The match is exact and case-sensitive: "Desktop" gives none, which read_surface reports as
// UnknownVariant.
std::optional<Surface> surface_from_word(std::string_view word) {
  if (word == "terminal") return Surface::Terminal;
  if (word == "desktop") return Surface::Desktop;
  return std::nullopt;
}

// "desktop", or the object form {"desktop": null}.
std::expected<Surface, JsonReadError> read_surface(JsonCursor& cursor) {
  // The string form is tried first; a value that is not a string goes on to the object form.
  if (const auto word = cursor.read_string()) {
    const auto surface = surface_from_word(*word);
    if (!surface) return std::unexpected(JsonReadError::UnknownVariant);
    return *surface;
  }
  if (!cursor.enter_object()) return std::unexpected(JsonReadError::UnexpectedType);
  const auto key = cursor.next_key();
  if (!key) return std::unexpected(JsonReadError::UnexpectedType);
  const auto surface = surface_from_word(*key);
  if (!surface) return std::unexpected(JsonReadError::UnknownVariant);
  if (!cursor.read_null()) return std::unexpected(JsonReadError::UnexpectedType);
  // A second key is refused, so {"desktop": null, "terminal": null} does not pass on its first
  // key.
  if (cursor.next_key()) return std::unexpected(JsonReadError::UnexpectedType);
  return *surface;
}

// An empty array gives an empty list; one element that is not a string refuses the whole list.
std::expected<std::vector<std::string>, JsonReadError> read_arguments(JsonCursor& cursor) {
  if (!cursor.enter_array()) return std::unexpected(JsonReadError::UnexpectedType);
  std::vector<std::string> arguments;
  while (cursor.next_element()) {
    auto argument = cursor.read_string();
    if (!argument) return std::unexpected(JsonReadError::UnexpectedType);
    arguments.push_back(std::move(*argument));
  }
  return arguments;
}

std::expected<std::string, JsonReadError> read_text(JsonCursor& cursor) {
  auto text = cursor.read_string();
  if (!text) return std::unexpected(JsonReadError::UnexpectedType);
  return std::move(*text);
}

std::expected<void, JsonReadError> read_field(Field field, JsonCursor& cursor, Profile& profile) {
  switch (field) {
    case Field::Manifest: {
      auto text = read_text(cursor);
      if (!text) return std::unexpected(text.error());
      profile.manifest = std::move(*text);
      return {};
    }
    case Field::Surface: {
      const auto surface = read_surface(cursor);
      if (!surface) return std::unexpected(surface.error());
      profile.surface = *surface;
      return {};
    }
    case Field::Registration: {
      auto text = read_text(cursor);
      if (!text) return std::unexpected(text.error());
      profile.registration = std::move(*text);
      return {};
    }
    case Field::Arguments: {
      auto arguments = read_arguments(cursor);
      if (!arguments) return std::unexpected(arguments.error());
      profile.arguments = std::move(*arguments);
      return {};
    }
    case Field::Receipt: {
      auto text = read_text(cursor);
      if (!text) return std::unexpected(text.error());
      profile.receipt = std::move(*text);
      return {};
    }
  }
  // The switch returns for all five enumerators, so this serves only a value outside them.
  return std::unexpected(JsonReadError::UnknownField);
}

std::expected<Profile, JsonReadError> read_object(JsonCursor& cursor) {
  Profile profile;
  std::array<bool, field_count> seen{};
  while (const auto key = cursor.next_key()) {
    const auto field = field_named(*key);
    // An unknown key is not entered in `seen`, so it may repeat; its value is consumed to bring
    // the cursor to the next key.
    if (!field) {
      cursor.skip_value();
      continue;
    }
    bool& was_seen = seen[static_cast<std::size_t>(*field)];
    // Tested before the value is read, so a repeated key cannot overwrite the first value.
    if (was_seen) return std::unexpected(JsonReadError::RepeatedField);
    was_seen = true;
    if (const auto read = read_field(*field, cursor, profile); !read) {
      return std::unexpected(read.error());
    }
  }
  // Without this pass a missing "surface" would silently become the default, Terminal.
  for (const bool was_seen : seen) {
    if (!was_seen) return std::unexpected(JsonReadError::MissingField);
  }
  return profile;
}

std::expected<Profile, JsonReadError> read_array(JsonCursor& cursor) {
  Profile profile;
  for (std::size_t index = 0; index < field_count; ++index) {
    if (!cursor.next_element()) return std::unexpected(JsonReadError::WrongLength);
    if (const auto read = read_field(static_cast<Field>(index), cursor, profile); !read) {
      return std::unexpected(read.error());
    }
  }
  // Exactly five elements pass: a list of four fails inside the loop, a list of six here.
  if (cursor.next_element()) return std::unexpected(JsonReadError::WrongLength);
  return profile;
}

}  // namespace

std::expected<Profile, JsonReadError> parse_profile(std::string_view text) {
  const auto document = utils::parse_json(text);
  if (!document) return std::unexpected(document.error());
  JsonCursor cursor(*document);
  if (cursor.enter_object()) return read_object(cursor);
  if (cursor.enter_array()) return read_array(cursor);
  return std::unexpected(JsonReadError::UnexpectedType);
}

}  // namespace release_setup
