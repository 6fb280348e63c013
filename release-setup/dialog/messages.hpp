#pragma once
// The records that cross the channel to the dialog process, and the one way lines are sent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/handle.hpp"
#include "release-setup/setup_codes.hpp"
#include "utils/json_reader.hpp"

namespace release_setup::dialog {

struct Receipt {
  bool already_installed = false;  // "AlreadyInstalled"
  bool cleanup_pending = false;    // "CleanupPending"
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

struct Reply {
  std::uint8_t exit = 0;
  std::optional<std::string> code{};
  std::optional<Receipt> receipt{};
  // Required bytes, then available bytes, of the volume that lacks space.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> space{};
  friend bool operator==(const Reply&, const Reply&) = default;
};

// Addresses of the terms and privacy pages in one language.
struct OfferLinks {
  std::string terms{};
  std::string privacy{};
};

struct OfferDocuments {
  std::string license{};
  std::string terms{};
  std::string notices{};
  OfferLinks ko{};
  OfferLinks en{};
};

struct ConsentOffer {
  std::string version{};
  OfferDocuments documents{};
  std::string required{};  // the consent requirement's text: "neither", "license", ...
  std::string log{};       // full path of the setup log
};

nlohmann::json receipt_to_json(const Receipt& receipt);
nlohmann::json reply_to_json(const Reply& reply);
nlohmann::json offer_documents_to_json(const OfferDocuments& documents);
nlohmann::json consent_offer_to_json(const ConsentOffer& offer);

// The whole text must be one `Reply` (object or four-element array); nothing on refusal.
std::optional<Reply> parse_reply(std::string_view bytes);

// The parts of `parse_reply`, each reading the value at the cursor; null reads as absent.
enum class ReplyField { Exit, Code, Receipt, Space };
std::optional<ReplyField> parse_reply_field(std::string_view key);
std::expected<std::optional<std::string>, utils::JsonReadError> parse_optional_code(
    utils::JsonCursor& cursor);
std::expected<std::optional<Receipt>, utils::JsonReadError> parse_optional_receipt(
    utils::JsonCursor& cursor);
std::expected<std::optional<std::pair<std::uint64_t, std::uint64_t>>, utils::JsonReadError>
parse_optional_space(utils::JsonCursor& cursor);
// An object with exactly "AlreadyInstalled" and "CleanupPending", or an array of two booleans.
std::expected<Receipt, utils::JsonReadError> deserialize_receipt(utils::JsonCursor& cursor);

// Writes one message line: the compact JSON text as UTF-8, standard base64, then LF. A write
// error gives its setup failure (Location, Disk or Other); a JSON text that cannot be
// produced gives Other, and nothing is written.
std::expected<void, SetupFailure> send_dialog_message(const platform::Handle& dialog_input,
                                                      const nlohmann::json& message);

}  // namespace release_setup::dialog
