#pragma once
// The maker's product catalog: the records the embedded products.toml is read into, and the
// one validated copy every part of the program shares.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace product_catalog {

enum class Sandbox : std::uint8_t { WorkspacePolicy, ReadOnly };
enum class Approval : std::uint8_t { WorkspaceManaged, BackendOwned };
enum class Network : std::uint8_t { Managed, BrokerOnly };
enum class ConversationStore : std::uint8_t { LocalJsonl, R2 };
enum class Retention : std::uint8_t { UserManaged, Days };
enum class TurnReminders : std::uint8_t { Off, CodingAgent };

enum class ProductKind : std::uint8_t { Code, Assistant, Office, Other };

struct VmAgentLimits {
  std::uint64_t concurrent = 0;
  std::uint16_t depth = 0;
  std::uint64_t turn_microcredits = 0;
  friend bool operator==(const VmAgentLimits&, const VmAgentLimits&) = default;
};

struct VmInstance {
  // Written as the text "standard-2".
  struct StandardInstance {
    friend bool operator==(const StandardInstance&, const StandardInstance&) = default;
  };
  struct Custom {
    std::uint16_t vcpu = 0;
    std::uint32_t memory_mib = 0;
    std::uint32_t disk_mb = 0;
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  std::variant<StandardInstance, Custom> shape;
  friend bool operator==(const VmInstance&, const VmInstance&) = default;
};

// One product's settings, in the order of the document's keys, then the fields loading sets.
struct Product {
  std::string prompt_id;
  std::string prompt_rev;
  std::string prompt_digest;
  std::vector<std::string> prompt_kinds;
  std::vector<std::string> json_output_kinds;
  std::string tools_rev;
  std::vector<std::string> device_tools;
  std::vector<std::string> local_tools;
  std::vector<std::string> review_tools;
  std::vector<std::string> server_tools;
  std::vector<std::string> worker_tools;
  VmAgentLimits vm_agents;
  VmInstance vm_instance;
  bool server_via_broker = false;
  std::vector<std::string> pending_tools;
  Sandbox sandbox = Sandbox::WorkspacePolicy;
  Approval approval = Approval::WorkspaceManaged;
  Network network = Network::Managed;
  bool mcp = false;
  bool skills = false;
  bool hooks = false;
  bool agents_md = false;
  bool shell_snapshots = false;
  bool user_context_only = false;
  TurnReminders turn_reminders = TurnReminders::Off;
  bool send_request_profile = false;
  bool external_agent_import = false;
  std::optional<std::uint16_t> local_subagent_model_concurrency;  // never 0
  std::string default_model;
  std::string model_alias_prefix;
  std::vector<std::string> oauth_clients;
  std::string audience;  // after loading: "https://" followed by audience_host
  std::optional<std::string> api_label;
  std::string billing_product;
  ConversationStore conversation_store = ConversationStore::LocalJsonl;
  Retention retention = Retention::UserManaged;
  std::uint16_t worker_retention_days = 0;
  std::vector<std::string> screen_events;

  std::string id;  // the product's key under `products`
  ProductKind kind = ProductKind::Other;
  std::string audience_host;
  std::string profile_digest;  // SHA-256 of the profile projection, lowercase hex

  friend bool operator==(const Product&, const Product&) = default;
};

struct Catalog {
  std::uint16_t schema = 0;
  std::string default_product;
  std::string issuer;                       // after loading: "https://" followed by issuer_host
  std::map<std::string, Product> products;  // ordered by id, byte by byte
  std::string issuer_host;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// Every failure to load looks the same from outside: the catalog is unavailable.
enum class CatalogError { ProductProfileUnavailable };

std::string_view error_text(CatalogError error);

using CatalogResult = std::expected<Catalog, CatalogError>;

// The products.toml text compiled into the program.
extern const std::string_view PRODUCTS_TOML;

// Every audience host ends with this build setting (a dot and the maker's domain).
extern const std::string_view AUDIENCE_HOST_SUFFIX;

// Reads and validates a catalog document; the whole catalog or nothing.
CatalogResult load_catalog(std::string_view text);

// load_catalog over the embedded products.toml.
CatalogResult init_catalog();

// The process-wide catalog: loaded on first use, from whichever thread asks first, and the
// same result (a failure included) for every later call. Never retried.
const CatalogResult& product_catalog();

// The once-only load behind product_catalog(), over any source of the text: the first call
// of get() reads the source and loads it, every later one gives the stored result.
class CatalogOnce {
 public:
  explicit CatalogOnce(std::function<std::string_view()> text) : text_(std::move(text)) {}
  const CatalogResult& get();

 private:
  std::function<std::string_view()> text_;
  std::once_flag once_;
  std::optional<CatalogResult> result_;
};

}  // namespace product_catalog
