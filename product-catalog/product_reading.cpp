#include "product-catalog/product_reading.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "product-catalog/value_reading.hpp"

namespace product_catalog {

namespace {

using utils::toml::Table;
using utils::toml::Value;
using Read = std::expected<void, ReadFailure>;

std::unexpected<ReadFailure> fail(ReadFailureKind kind, std::string detail) {
  return std::unexpected(ReadFailure{kind, std::move(detail)});
}

std::unexpected<ReadFailure> wrong_kind(const Value& value, std::string_view expected) {
  return fail(ReadFailureKind::WrongKind,
              describe_value(value) + ", expected " + std::string(expected));
}

// One reader per field type, chosen by the type of the Product member.

Read read_as(const Value& value, std::string& out) {
  const auto* text = value.as_string();
  if (!text) return wrong_kind(value, "a string");
  out = *text;
  return {};
}

Read read_as(const Value& value, std::optional<std::string>& out) {
  std::string text;
  if (auto read = read_as(value, text); !read) return read;
  out = std::move(text);
  return {};
}

Read read_as(const Value& value, std::vector<std::string>& out) {
  const auto* array = value.as_array();
  if (!array) return wrong_kind(value, "an array of strings");
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (const auto& element : *array) {
    const auto* text = element.as_string();
    if (!text) return wrong_kind(element, "a string in an array of strings");
    texts.push_back(*text);
  }
  out = std::move(texts);
  return {};
}

Read read_as(const Value& value, bool& out) {
  const auto* flag = value.as_bool();
  if (!flag) return wrong_kind(value, "a boolean");
  out = *flag;
  return {};
}

Read read_as(const Value& value, std::uint16_t& out) {
  auto number = read_unsigned(value, UINT16_MAX);
  if (!number) return std::unexpected(std::move(number.error()));
  out = static_cast<std::uint16_t>(*number);
  return {};
}

// The one non-zero field, local_subagent_model_concurrency.
Read read_as(const Value& value, std::optional<std::uint16_t>& out) {
  auto number = read_unsigned(value, UINT16_MAX);
  if (number && *number == 0) {
    number = fail(ReadFailureKind::OutOfRange, describe_value(value) + ", expected 1 to 65535");
  }
  if (!number) return std::unexpected(std::move(number.error()));
  out = static_cast<std::uint16_t>(*number);
  return {};
}

Read read_as(const Value& value, VmAgentLimits& out) {
  auto limits = read_vm_agent_limits(value);
  if (!limits) return std::unexpected(std::move(limits.error()));
  out = *limits;
  return {};
}

Read read_as(const Value& value, VmInstance& out) {
  auto instance = read_vm_instance(value);
  if (!instance) return std::unexpected(std::move(instance.error()));
  out = *instance;
  return {};
}

template <class Enum>
requires std::is_enum_v<Enum> Read read_as(const Value& value, Enum& out) {
  auto read = read_catalog_enum<Enum>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  out = *read;
  return {};
}

template <auto Member>
Read read_member(const Value& value, Product& product) {
  return read_as(value, product.*Member);
}

struct Field {
  std::string_view name;
  Read (*read)(const Value&, Product&);
  bool optional;  // absent from a table means the member's default
};

// The document's keys in declaration order; the positional form follows it too. The
// defaults of the optional members are those of an absent key.
constexpr std::array<Field, 38> fields = {{
    {"prompt_id", read_member<&Product::prompt_id>, false},
    {"prompt_rev", read_member<&Product::prompt_rev>, false},
    {"prompt_digest", read_member<&Product::prompt_digest>, false},
    {"prompt_kinds", read_member<&Product::prompt_kinds>, false},
    {"json_output_kinds", read_member<&Product::json_output_kinds>, false},
    {"tools_rev", read_member<&Product::tools_rev>, false},
    {"device_tools", read_member<&Product::device_tools>, false},
    {"local_tools", read_member<&Product::local_tools>, false},
    {"review_tools", read_member<&Product::review_tools>, false},
    {"server_tools", read_member<&Product::server_tools>, false},
    {"worker_tools", read_member<&Product::worker_tools>, false},
    {"vm_agents", read_member<&Product::vm_agents>, false},
    {"vm_instance", read_member<&Product::vm_instance>, false},
    {"server_via_broker", read_member<&Product::server_via_broker>, false},
    {"pending_tools", read_member<&Product::pending_tools>, false},
    {"sandbox", read_member<&Product::sandbox>, false},
    {"approval", read_member<&Product::approval>, false},
    {"network", read_member<&Product::network>, false},
    {"mcp", read_member<&Product::mcp>, false},
    {"skills", read_member<&Product::skills>, false},
    {"hooks", read_member<&Product::hooks>, false},
    {"agents_md", read_member<&Product::agents_md>, false},
    {"shell_snapshots", read_member<&Product::shell_snapshots>, false},
    {"user_context_only", read_member<&Product::user_context_only>, false},
    {"turn_reminders", read_member<&Product::turn_reminders>, true},
    {"send_request_profile", read_member<&Product::send_request_profile>, false},
    {"external_agent_import", read_member<&Product::external_agent_import>, true},
    {"local_subagent_model_concurrency", read_member<&Product::local_subagent_model_concurrency>,
     true},
    {"default_model", read_member<&Product::default_model>, false},
    {"model_alias_prefix", read_member<&Product::model_alias_prefix>, false},
    {"oauth_clients", read_member<&Product::oauth_clients>, false},
    {"audience", read_member<&Product::audience>, false},
    {"api_label", read_member<&Product::api_label>, true},
    {"billing_product", read_member<&Product::billing_product>, false},
    {"conversation_store", read_member<&Product::conversation_store>, false},
    {"retention", read_member<&Product::retention>, false},
    {"worker_retention_days", read_member<&Product::worker_retention_days>, false},
    {"screen_events", read_member<&Product::screen_events>, false},
}};

std::string accepted_names() {
  std::string names;
  for (const auto& field : fields) {
    if (!names.empty()) names += ", ";
    names += field.name;
  }
  return names;
}

std::expected<std::size_t, ReadFailure> product_field(std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (key == fields[i].name) return i;
  }
  return fail(ReadFailureKind::UnexpectedKey,
              "\"" + std::string(key) + "\", expected one of " + accepted_names());
}

std::expected<Product, ReadFailure> read_product_fields(const Table& table) {
  Product product;
  std::array<bool, fields.size()> met{};
  for (const auto& [key, value] : table) {
    auto index = product_field(key);
    if (!index) return std::unexpected(std::move(index.error()));
    if (met[*index]) return fail(ReadFailureKind::RepeatedKey, key);
    if (auto read = fields[*index].read(value, product); !read) {
      return std::unexpected(std::move(read.error()));
    }
    met[*index] = true;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!met[i] && !fields[i].optional) {
      return fail(ReadFailureKind::MissingKey, std::string(fields[i].name));
    }
  }
  return product;
}

std::expected<Product, ReadFailure> read_product_elements(const utils::toml::Array& array) {
  Product product;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= array.size()) {
      return fail(ReadFailureKind::TooFewElements, "ends before element " + std::to_string(i + 1) +
                                                       " (" + std::string(fields[i].name) +
                                                       "), expected a Product of 38 elements");
    }
    if (auto read = fields[i].read(array[i], product); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  return product;
}

}  // namespace

std::expected<Product, ReadFailure> read_product(const Value& value) {
  if (const auto* table = value.as_table()) return read_product_fields(*table);
  if (const auto* array = value.as_array()) return read_product_elements(*array);
  return wrong_kind(value, "a Product record");
}

}  // namespace product_catalog
