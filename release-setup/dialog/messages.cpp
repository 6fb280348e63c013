#include "release-setup/dialog/messages.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>

#include "utils/base64.hpp"
#include "utils/json_writer.hpp"

namespace release_setup::dialog {

namespace {

using utils::JsonCursor;
using utils::JsonKind;
using utils::JsonReadError;

nlohmann::json links_to_json(const OfferLinks& links) {
  nlohmann::json value = nlohmann::json::object();
  value["privacy"] = links.privacy;
  value["terms"] = links.terms;
  return value;
}

std::expected<std::uint8_t, JsonReadError> parse_exit(JsonCursor& cursor) {
  const JsonKind kind = cursor.peek();
  if (kind == JsonKind::Negative || kind == JsonKind::Float) {
    return std::unexpected(JsonReadError::OutOfRange);
  }
  const auto value = cursor.read_unsigned();
  if (!value) return std::unexpected(JsonReadError::UnexpectedType);
  if (*value > 255) return std::unexpected(JsonReadError::OutOfRange);
  return static_cast<std::uint8_t>(*value);
}

// The object form: each of the four keys at most once, in any order; "exit" required.
std::expected<Reply, JsonReadError> parse_reply_object(JsonCursor& cursor) {
  Reply reply;
  std::array<bool, 4> seen{};
  while (const auto key = cursor.next_key()) {
    const auto field = parse_reply_field(*key);
    if (!field) return std::unexpected(JsonReadError::UnknownField);
    bool& was_seen = seen[static_cast<std::size_t>(*field)];
    if (was_seen) return std::unexpected(JsonReadError::RepeatedField);
    was_seen = true;
    switch (*field) {
      case ReplyField::Exit: {
        const auto exit = parse_exit(cursor);
        if (!exit) return std::unexpected(exit.error());
        reply.exit = *exit;
        break;
      }
      case ReplyField::Code: {
        auto code = parse_optional_code(cursor);
        if (!code) return std::unexpected(code.error());
        reply.code = std::move(*code);
        break;
      }
      case ReplyField::Receipt: {
        const auto receipt = parse_optional_receipt(cursor);
        if (!receipt) return std::unexpected(receipt.error());
        reply.receipt = *receipt;
        break;
      }
      case ReplyField::Space: {
        const auto space = parse_optional_space(cursor);
        if (!space) return std::unexpected(space.error());
        reply.space = *space;
        break;
      }
    }
  }
  if (!seen[static_cast<std::size_t>(ReplyField::Exit)]) {
    return std::unexpected(JsonReadError::MissingField);
  }
  return reply;
}

// The array form: exactly "exit", "code", "receipt", "space" in that order.
std::expected<Reply, JsonReadError> parse_reply_array(JsonCursor& cursor) {
  Reply reply;
  if (!cursor.next_element()) return std::unexpected(JsonReadError::WrongLength);
  const auto exit = parse_exit(cursor);
  if (!exit) return std::unexpected(exit.error());
  reply.exit = *exit;
  if (!cursor.next_element()) return std::unexpected(JsonReadError::WrongLength);
  auto code = parse_optional_code(cursor);
  if (!code) return std::unexpected(code.error());
  reply.code = std::move(*code);
  if (!cursor.next_element()) return std::unexpected(JsonReadError::WrongLength);
  const auto receipt = parse_optional_receipt(cursor);
  if (!receipt) return std::unexpected(receipt.error());
  reply.receipt = *receipt;
  if (!cursor.next_element()) return std::unexpected(JsonReadError::WrongLength);
  const auto space = parse_optional_space(cursor);
  if (!space) return std::unexpected(space.error());
  reply.space = *space;
  if (cursor.next_element()) return std::unexpected(JsonReadError::WrongLength);
  return reply;
}

}  // namespace

nlohmann::json receipt_to_json(const Receipt& receipt) {
  nlohmann::json value = nlohmann::json::object();
  value["AlreadyInstalled"] = receipt.already_installed;
  value["CleanupPending"] = receipt.cleanup_pending;
  return value;
}

nlohmann::json reply_to_json(const Reply& reply) {
  nlohmann::json value = nlohmann::json::object();
  if (reply.code) value["code"] = *reply.code;
  value["exit"] = reply.exit;
  value["receipt"] = reply.receipt ? receipt_to_json(*reply.receipt) : nlohmann::json(nullptr);
  if (reply.space) {
    value["space"] = nlohmann::json::array({reply.space->first, reply.space->second});
  }
  return value;
}

nlohmann::json offer_documents_to_json(const OfferDocuments& documents) {
  nlohmann::json value = nlohmann::json::object();
  value["license"] = documents.license;
  value["links"] = {{"en", links_to_json(documents.en)}, {"ko", links_to_json(documents.ko)}};
  value["notices"] = documents.notices;
  value["terms"] = documents.terms;
  return value;
}

nlohmann::json consent_offer_to_json(const ConsentOffer& offer) {
  nlohmann::json value = nlohmann::json::object();
  value["documents"] = offer_documents_to_json(offer.documents);
  value["log"] = offer.log;
  value["required"] = offer.required;
  value["version"] = offer.version;
  return value;
}

std::optional<ReplyField> parse_reply_field(std::string_view key) {
  if (key == "exit") return ReplyField::Exit;
  if (key == "code") return ReplyField::Code;
  if (key == "receipt") return ReplyField::Receipt;
  if (key == "space") return ReplyField::Space;
  return std::nullopt;
}

std::expected<std::optional<std::string>, JsonReadError> parse_optional_code(JsonCursor& cursor) {
  if (cursor.read_null()) return std::nullopt;
  auto code = cursor.read_string();
  if (!code) return std::unexpected(JsonReadError::UnexpectedType);
  return std::move(*code);
}

std::expected<std::optional<Receipt>, JsonReadError> parse_optional_receipt(JsonCursor& cursor) {
  if (cursor.read_null()) return std::nullopt;
  return deserialize_receipt(cursor);
}

std::expected<std::optional<std::pair<std::uint64_t, std::uint64_t>>, JsonReadError>
parse_optional_space(JsonCursor& cursor) {
  if (cursor.read_null()) return std::nullopt;
  if (!cursor.enter_array()) return std::unexpected(JsonReadError::UnexpectedType);
  std::array<std::uint64_t, 2> bytes{};
  for (std::uint64_t& count : bytes) {
    if (!cursor.next_element()) return std::unexpected(JsonReadError::WrongLength);
    const JsonKind kind = cursor.peek();
    if (kind == JsonKind::Negative || kind == JsonKind::Float) {
      return std::unexpected(JsonReadError::OutOfRange);
    }
    const auto value = cursor.read_unsigned();
    if (!value) return std::unexpected(JsonReadError::UnexpectedType);
    count = *value;
  }
  if (cursor.next_element()) return std::unexpected(JsonReadError::WrongLength);
  return std::pair{bytes[0], bytes[1]};
}

std::expected<Receipt, JsonReadError> deserialize_receipt(JsonCursor& cursor) {
  Receipt receipt;
  if (cursor.enter_array()) {
    for (bool* field : {&receipt.already_installed, &receipt.cleanup_pending}) {
      if (!cursor.next_element()) return std::unexpected(JsonReadError::WrongLength);
      const auto value = cursor.read_bool();
      if (!value) return std::unexpected(JsonReadError::UnexpectedType);
      *field = *value;
    }
    if (cursor.next_element()) return std::unexpected(JsonReadError::WrongLength);
    return receipt;
  }
  if (!cursor.enter_object()) return std::unexpected(JsonReadError::UnexpectedType);
  bool seen_installed = false;
  bool seen_cleanup = false;
  while (const auto key = cursor.next_key()) {
    bool* seen = nullptr;
    bool* field = nullptr;
    if (*key == "AlreadyInstalled") {
      seen = &seen_installed;
      field = &receipt.already_installed;
    } else if (*key == "CleanupPending") {
      seen = &seen_cleanup;
      field = &receipt.cleanup_pending;
    } else {
      return std::unexpected(JsonReadError::UnknownField);
    }
    if (*seen) return std::unexpected(JsonReadError::RepeatedField);
    *seen = true;
    const auto value = cursor.read_bool();
    if (!value) return std::unexpected(JsonReadError::UnexpectedType);
    *field = *value;
  }
  if (!seen_installed || !seen_cleanup) return std::unexpected(JsonReadError::MissingField);
  return receipt;
}

std::optional<Reply> parse_reply(std::string_view bytes) {
  const auto document = utils::parse_json(bytes);
  if (!document) return std::nullopt;
  JsonCursor cursor(*document);
  std::expected<Reply, JsonReadError> reply = std::unexpected(JsonReadError::UnexpectedType);
  if (cursor.enter_object()) {
    reply = parse_reply_object(cursor);
  } else if (cursor.enter_array()) {
    reply = parse_reply_array(cursor);
  }
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

namespace {

// Takes the JSON text as the serializer writes it and writes its base64 to the dialog a slice
// at a time, or only counts it (no handle): an offer's legal texts may reach tens of MiB of
// JSON text, which is never held whole.
class Base64Sink final : public std::streambuf {
 public:
  explicit Base64Sink(const platform::Handle* output) : output_(output) { reset(0); }

  // Encodes and writes what is held; with `last`, the final partial group and the LF too.
  bool flush(bool last) {
    const std::size_t held = static_cast<std::size_t>(pptr() - pbase());
    const std::size_t whole = last ? held : held - held % 3;
    if (output_ != nullptr && !failure_) {
      std::string text = utils::base64_encode(std::string_view(buffer_.data(), whole));
      if (last) text += '\n';
      if (auto written = platform::write_all(*output_, text); !written) {
        failure_ = written.error();
      }
    }
    std::copy(buffer_.data() + whole, buffer_.data() + held, buffer_.data());
    reset(held - whole);
    return !failure_;
  }
  const std::optional<platform::Error>& failure() const { return failure_; }

 protected:
  int_type overflow(int_type c) override {
    if (!flush(false)) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

 private:
  void reset(std::size_t kept) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    pbump(static_cast<int>(kept));
  }

  // Whole base64 groups of three bytes.
  std::array<char, 48 * 1024> buffer_{};
  const platform::Handle* output_;
  std::optional<platform::Error> failure_;
};

// The compact JSON text of `message` into `sink`; false when there is none (a text that is
// not UTF-8).
bool serialize(const nlohmann::json& message, Base64Sink& sink) {
  std::ostream out(&sink);
  try {
    out << message;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

}  // namespace

std::expected<void, SetupFailure> send_dialog_message(const platform::Handle& dialog_input,
                                                      const nlohmann::json& message) {
  // A first pass writes nothing, so that a message without a JSON text leaves the line
  // unstarted.
  Base64Sink counter(nullptr);
  if (!serialize(message, counter)) return std::unexpected(SetupFailure::Other);
  Base64Sink sink(&dialog_input);
  if (!serialize(message, sink) || !sink.flush(true)) {
    if (sink.failure()) return std::unexpected(failure_from_io(*sink.failure()));
    return std::unexpected(SetupFailure::Other);
  }
  return {};
}

}  // namespace release_setup::dialog
