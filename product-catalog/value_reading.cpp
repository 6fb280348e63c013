#include "product-catalog/value_reading.hpp"

#include <array>
#include <optional>
#include <utility>

namespace product_catalog {

namespace {

using utils::toml::Table;
using utils::toml::Value;

template <class Enum>
struct EnumNames;

template <>
struct EnumNames<Sandbox> {
  static constexpr std::string_view what = "Sandbox";
  static constexpr std::array<std::string_view, 2> names = {"workspace-policy", "read-only"};
};
template <>
struct EnumNames<Approval> {
  static constexpr std::string_view what = "Approval";
  static constexpr std::array<std::string_view, 2> names = {"workspace-managed", "backend-owned"};
};
template <>
struct EnumNames<Network> {
  static constexpr std::string_view what = "Network";
  static constexpr std::array<std::string_view, 2> names = {"managed", "broker-only"};
};
template <>
struct EnumNames<ConversationStore> {
  static constexpr std::string_view what = "ConversationStore";
  static constexpr std::array<std::string_view, 2> names = {"local-jsonl", "r2"};
};
template <>
struct EnumNames<Retention> {
  static constexpr std::string_view what = "Retention";
  static constexpr std::array<std::string_view, 2> names = {"user-managed", "days"};
};
template <>
struct EnumNames<TurnReminders> {
  static constexpr std::string_view what = "TurnReminders";
  static constexpr std::array<std::string_view, 2> names = {"off", "coding-agent"};
};

constexpr std::string_view standard_instance_name = "standard-2";

std::unexpected<ReadFailure> fail(ReadFailureKind kind, std::string detail) {
  return std::unexpected(ReadFailure{kind, std::move(detail)});
}

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

template <class Enum>
std::expected<Enum, ReadFailure> enum_by_name(std::string_view name) {
  constexpr auto& names = EnumNames<Enum>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (name == names[i]) return static_cast<Enum>(i);
  }
  return fail(ReadFailureKind::UnrecognisedName, quoted(name) + ", expected " +
                                                     std::string(EnumNames<Enum>::what) + " " +
                                                     quoted(names[0]) + " or " + quoted(names[1]));
}

bool is_empty_container(const Value& value) {
  if (const auto* table = value.as_table()) return table->empty();
  if (const auto* array = value.as_array()) return array->empty();
  return false;
}

// Fills one field slot; a slot is filled at most once.
template <class T>
std::expected<void, ReadFailure> fill(std::optional<T>& slot, std::string_view key,
                                      const Value& value, std::uint64_t max) {
  if (slot) return fail(ReadFailureKind::RepeatedKey, std::string(key));
  auto number = read_unsigned(value, max);
  if (!number) return std::unexpected(std::move(number.error()));
  slot = static_cast<T>(*number);
  return {};
}

std::expected<VmAgentLimits, ReadFailure> agent_limits_from_table(const Table& table) {
  std::optional<std::uint64_t> concurrent;
  std::optional<std::uint16_t> depth;
  std::optional<std::uint64_t> turn_microcredits;
  for (const auto& [key, value] : table) {
    std::expected<void, ReadFailure> filled;
    if (key == "concurrent") {
      filled = fill(concurrent, key, value, UINT64_MAX);
    } else if (key == "depth") {
      filled = fill(depth, key, value, UINT16_MAX);
    } else if (key == "turn_microcredits") {
      filled = fill(turn_microcredits, key, value, UINT64_MAX);
    } else {
      return fail(ReadFailureKind::UnexpectedKey,
                  quoted(key) +
                      ", expected VmAgentLimits keys concurrent, depth, "
                      "turn_microcredits");
    }
    if (!filled) return std::unexpected(std::move(filled.error()));
  }
  if (!concurrent) return fail(ReadFailureKind::MissingKey, "concurrent");
  if (!depth) return fail(ReadFailureKind::MissingKey, "depth");
  if (!turn_microcredits) return fail(ReadFailureKind::MissingKey, "turn_microcredits");
  return VmAgentLimits{*concurrent, *depth, *turn_microcredits};
}

std::expected<VmAgentLimits, ReadFailure> agent_limits_from_array(const utils::toml::Array& array) {
  static constexpr std::array<std::uint64_t, 3> maxima = {UINT64_MAX, UINT16_MAX, UINT64_MAX};
  std::array<std::uint64_t, 3> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i >= array.size()) {
      return fail(ReadFailureKind::TooFewElements,
                  std::to_string(array.size()) + " found, VmAgentLimits of 3 expected");
    }
    auto number = read_unsigned(array[i], maxima[i]);
    if (!number) return std::unexpected(std::move(number.error()));
    numbers[i] = *number;
  }
  return VmAgentLimits{numbers[0], static_cast<std::uint16_t>(numbers[1]), numbers[2]};
}

// A one-entry table named "standard-2" would need content that is no value at all, which
// TOML cannot write, so only the text is ever the standard instance.
bool read_standard_instance(const Value& value) {
  const auto* text = value.as_string();
  return text && *text == standard_instance_name;
}

enum class CustomField { Vcpu, MemoryMib, DiskMb };

std::optional<CustomField> custom_instance_field(std::string_view key) {
  if (key == "vcpu") return CustomField::Vcpu;
  if (key == "memory_mib") return CustomField::MemoryMib;
  if (key == "disk_mb") return CustomField::DiskMb;
  return std::nullopt;
}

std::expected<VmInstance::Custom, ReadFailure> read_custom_instance(const Value& value) {
  const auto* table = value.as_table();
  if (!table) {
    return fail(ReadFailureKind::WrongKind, describe_value(value) + ", expected Custom table");
  }
  std::optional<std::uint16_t> vcpu;
  std::optional<std::uint32_t> memory_mib;
  std::optional<std::uint32_t> disk_mb;
  for (const auto& [key, field_value] : *table) {
    const auto field = custom_instance_field(key);
    if (!field) continue;  // a custom instance tolerates keys it does not use
    std::expected<void, ReadFailure> filled;
    switch (*field) {
      case CustomField::Vcpu:
        filled = fill(vcpu, key, field_value, UINT16_MAX);
        break;
      case CustomField::MemoryMib:
        filled = fill(memory_mib, key, field_value, UINT32_MAX);
        break;
      case CustomField::DiskMb:
        filled = fill(disk_mb, key, field_value, UINT32_MAX);
        break;
    }
    if (!filled) return std::unexpected(std::move(filled.error()));
  }
  if (!vcpu) return fail(ReadFailureKind::MissingKey, "vcpu");
  if (!memory_mib) return fail(ReadFailureKind::MissingKey, "memory_mib");
  if (!disk_mb) return fail(ReadFailureKind::MissingKey, "disk_mb");
  return VmInstance::Custom{*vcpu, *memory_mib, *disk_mb};
}

}  // namespace

template <class Enum>
std::expected<Enum, ReadFailure> read_catalog_enum(const Value& value) {
  if (const auto* text = value.as_string()) return enum_by_name<Enum>(*text);
  const auto* table = value.as_table();
  if (!table) {
    return fail(ReadFailureKind::NotNameOrTable,
                describe_value(value) + ", expected " + std::string(EnumNames<Enum>::what));
  }
  if (table->empty()) return fail(ReadFailureKind::EmptyTable, std::string(EnumNames<Enum>::what));
  if (table->size() > 1) {
    return fail(ReadFailureKind::SeveralEntries, std::string(EnumNames<Enum>::what));
  }
  const auto& [name, content] = *table->begin();
  auto result = enum_by_name<Enum>(name);
  if (!result) return result;
  if (!is_empty_container(content)) {
    return fail(ReadFailureKind::ContentNotEmpty,
                quoted(name) + " holds " + describe_value(content));
  }
  return result;
}

template <class Enum>
std::string_view enum_text(Enum value) {
  return EnumNames<Enum>::names[static_cast<std::size_t>(value)];
}

template std::expected<Sandbox, ReadFailure> read_catalog_enum<Sandbox>(const Value&);
template std::expected<Approval, ReadFailure> read_catalog_enum<Approval>(const Value&);
template std::expected<Network, ReadFailure> read_catalog_enum<Network>(const Value&);
template std::expected<ConversationStore, ReadFailure> read_catalog_enum<ConversationStore>(
    const Value&);
template std::expected<Retention, ReadFailure> read_catalog_enum<Retention>(const Value&);
template std::expected<TurnReminders, ReadFailure> read_catalog_enum<TurnReminders>(const Value&);
template std::string_view enum_text<Sandbox>(Sandbox);
template std::string_view enum_text<Approval>(Approval);
template std::string_view enum_text<Network>(Network);
template std::string_view enum_text<ConversationStore>(ConversationStore);
template std::string_view enum_text<Retention>(Retention);
template std::string_view enum_text<TurnReminders>(TurnReminders);

std::expected<VmAgentLimits, ReadFailure> read_vm_agent_limits(const Value& value) {
  if (const auto* table = value.as_table()) return agent_limits_from_table(*table);
  if (const auto* array = value.as_array()) return agent_limits_from_array(*array);
  return fail(ReadFailureKind::WrongKind, describe_value(value) + ", expected VmAgentLimits");
}

// The TOML reader already refuses integers beyond the 64-bit ranges anywhere in the
// document, so the value can be tried against both shapes as it stands.
std::expected<VmInstance, ReadFailure> read_vm_instance(const Value& value) {
  if (read_standard_instance(value)) return VmInstance{VmInstance::StandardInstance{}};
  if (auto custom = read_custom_instance(value)) return VmInstance{*custom};
  return fail(ReadFailureKind::NeitherAlternative, describe_value(value) + ", expected " +
                                                       quoted(standard_instance_name) +
                                                       " or a Custom table");
}

std::expected<std::uint64_t, ReadFailure> read_unsigned(const Value& value, std::uint64_t max) {
  const auto* integer = value.as_integer();
  if (!integer) {
    return fail(ReadFailureKind::WrongKind,
                describe_value(value) + ", expected an integer from 0 to " + std::to_string(max));
  }
  if (integer->negative || integer->magnitude > max) {
    return fail(ReadFailureKind::OutOfRange,
                describe_value(value) + ", expected 0 to " + std::to_string(max));
  }
  return integer->magnitude;
}

std::string describe_value(const Value& value) {
  struct Describe {
    std::string operator()(const std::string& text) const { return "string " + quoted(text); }
    std::string operator()(const utils::toml::Integer& integer) const {
      return std::string("integer ") + (integer.negative ? "-" : "") +
             std::to_string(integer.magnitude);
    }
    std::string operator()(double number) const { return "float " + std::to_string(number); }
    std::string operator()(bool flag) const {
      return std::string("boolean ") + (flag ? "true" : "false");
    }
    std::string operator()(const utils::toml::DateTime&) const { return "date-time"; }
    std::string operator()(const utils::toml::Array&) const { return "array"; }
    std::string operator()(const Table&) const { return "table"; }
  };
  return std::visit(Describe{}, value.data);
}

}  // namespace product_catalog
