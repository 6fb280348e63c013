#pragma once
// Strict readers for the small value types of a product: the six two-valued enumerations,
// the agent limits and the instance shape, plus the unsigned integers they are built from.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "product-catalog/catalog.hpp"
#include "product-catalog/read_failure.hpp"
#include "utils/toml/toml.hpp"

namespace product_catalog {

// For Sandbox, Approval, Network, ConversationStore, Retention and TurnReminders: the exact
// name as a text, or a table whose single entry is keyed by the name and holds an empty
// table or array.
template <class Enum>
std::expected<Enum, ReadFailure> read_catalog_enum(const utils::toml::Value& value);

// The name an enumeration value is written as ("read-only", "r2", ...).
template <class Enum>
std::string_view enum_text(Enum value);

// A table with exactly concurrent, depth and turn_microcredits, or an array of those three
// in that order (elements after the third are not read).
std::expected<VmAgentLimits, ReadFailure> read_vm_agent_limits(const utils::toml::Value& value);

// The text "standard-2", else a table with vcpu, memory_mib and disk_mb; keys a custom
// instance does not name are skipped.
std::expected<VmInstance, ReadFailure> read_vm_instance(const utils::toml::Value& value);

// A TOML integer from 0 to `max`, never wrapped or clamped.
std::expected<std::uint64_t, ReadFailure> read_unsigned(const utils::toml::Value& value,
                                                        std::uint64_t max);

// The kind of a value, and its content for scalars, for failure details.
std::string describe_value(const utils::toml::Value& value);

}  // namespace product_catalog
