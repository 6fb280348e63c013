#include "product-catalog/profile_digest.hpp"

#include <vector>

#include "product-catalog/value_reading.hpp"
#include "utils/digest.hpp"
#include "utils/json_writer.hpp"

namespace product_catalog {

namespace {

// Writes members in the order they are added; the first text that is not UTF-8 spoils the
// whole projection.
class ProjectionWriter {
 public:
  ProjectionWriter() { out_.reserve(128); }

  void raw(std::string_view text) { out_ += text; }

  void string(std::string_view text) {
    if (auto literal = utils::json_string_literal(text)) {
      out_ += *literal;
    } else {
      valid_ = false;
    }
  }

  void number(std::uint64_t value) { out_ += std::to_string(value); }

  void boolean(bool value) { out_ += value ? "true" : "false"; }

  void strings(const std::vector<std::string>& texts) {
    out_ += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out_ += ',';
      string(texts[i]);
    }
    out_ += ']';
  }

  // Opens a member: the separator unless it is the first of its object, then "key":.
  void key(std::string_view name) {
    if (!first_member_) out_ += ',';
    first_member_ = false;
    string(name);
    out_ += ':';
  }

  void open_object() {
    out_ += '{';
    first_member_ = true;
  }

  void close_object() {
    out_ += '}';
    first_member_ = false;
  }

  std::optional<std::string> finish() && {
    if (!valid_) return std::nullopt;
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_member_ = true;
  bool valid_ = true;
};

void write_vm_agents(ProjectionWriter& w, const VmAgentLimits& limits) {
  w.open_object();
  w.key("concurrent");
  w.number(limits.concurrent);
  w.key("depth");
  w.number(limits.depth);
  w.key("turn_microcredits");
  w.number(limits.turn_microcredits);
  w.close_object();
}

void write_vm_instance(ProjectionWriter& w, const VmInstance& instance) {
  if (const auto* custom = std::get_if<VmInstance::Custom>(&instance.shape)) {
    w.open_object();
    w.key("vcpu");
    w.number(custom->vcpu);
    w.key("memoryMib");
    w.number(custom->memory_mib);
    w.key("diskMb");
    w.number(custom->disk_mb);
    w.close_object();
  } else {
    w.string("standard-2");
  }
}

}  // namespace

std::optional<std::string> profile_projection(std::string_view issuer, std::uint16_t schema,
                                              const Product& p) {
  ProjectionWriter w;
  w.raw("[");
  w.string(issuer);
  w.raw(",");
  w.number(schema);
  w.raw(",");
  w.open_object();
  w.key("id");
  w.string(p.id);
  w.key("prompt_id");
  w.string(p.prompt_id);
  w.key("prompt_rev");
  w.string(p.prompt_rev);
  w.key("prompt_digest");
  w.string(p.prompt_digest);
  w.key("prompt_kinds");
  w.strings(p.prompt_kinds);
  w.key("json_output_kinds");
  w.strings(p.json_output_kinds);
  w.key("tools_rev");
  w.string(p.tools_rev);
  w.key("device_tools");
  w.strings(p.device_tools);
  w.key("local_tools");
  w.strings(p.local_tools);
  w.key("review_tools");
  w.strings(p.review_tools);
  w.key("server_tools");
  w.strings(p.server_tools);
  w.key("worker_tools");
  w.strings(p.worker_tools);
  w.key("vm_agents");
  write_vm_agents(w, p.vm_agents);
  w.key("vm_instance");
  write_vm_instance(w, p.vm_instance);
  w.key("server_via_broker");
  w.boolean(p.server_via_broker);
  w.key("pending_tools");
  w.strings(p.pending_tools);
  w.key("sandbox");
  w.string(enum_text(p.sandbox));
  w.key("approval");
  w.string(enum_text(p.approval));
  w.key("network");
  w.string(enum_text(p.network));
  w.key("mcp");
  w.boolean(p.mcp);
  w.key("skills");
  w.boolean(p.skills);
  w.key("hooks");
  w.boolean(p.hooks);
  w.key("agents_md");
  w.boolean(p.agents_md);
  w.key("shell_snapshots");
  w.boolean(p.shell_snapshots);
  w.key("user_context_only");
  w.boolean(p.user_context_only);
  // "off" is written by leaving the member out.
  if (p.turn_reminders == TurnReminders::CodingAgent) {
    w.key("turn_reminders");
    w.string(enum_text(p.turn_reminders));
  }
  w.key("send_request_profile");
  w.boolean(p.send_request_profile);
  w.key("default_model");
  w.string(p.default_model);
  w.key("model_alias_prefix");
  w.string(p.model_alias_prefix);
  w.key("oauth_clients");
  w.strings(p.oauth_clients);
  w.key("audience");
  w.string(p.audience);
  w.key("billing_product");
  w.string(p.billing_product);
  w.key("conversation_store");
  w.string(enum_text(p.conversation_store));
  w.key("retention");
  w.string(enum_text(p.retention));
  w.key("worker_retention_days");
  w.number(p.worker_retention_days);
  w.key("screen_events");
  w.strings(p.screen_events);
  w.close_object();
  w.raw("]");
  return std::move(w).finish();
}

std::optional<std::string> profile_digest(std::string_view issuer, std::uint16_t schema,
                                          const Product& product) {
  auto projection = profile_projection(issuer, schema, product);
  if (!projection) return std::nullopt;
  return utils::sha256_hex(*projection);
}

}  // namespace product_catalog
