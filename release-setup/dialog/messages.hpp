#pragma once
// The records that cross the channel to the dialog process, and the one way lines are sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/handle.hpp"

namespace release_setup {

struct Receipt {
  bool already_installed = false;  // "AlreadyInstalled"
  bool cleanup_pending = false;    // "CleanupPending"
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

struct Reply {
  std::uint8_t exit = 0;
  std::optional<std::string> code;
  std::optional<Receipt> receipt;
  // Required bytes, then available bytes, of the volume that lacks space.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> space;
  friend bool operator==(const Reply&, const Reply&) = default;
};

nlohmann::json receipt_to_json(const Receipt& receipt);
nlohmann::json reply_to_json(const Reply& reply);

// The whole text must be one `Reply` (object or four-element array); nothing on refusal.
std::optional<Reply> parse_reply(std::string_view bytes);

// Writes one message line: the compact JSON text as UTF-8, standard base64, then LF.
// Gives 0 when written, else the write error's setup code (16, 11 or 1); 1 as well when the
// JSON text cannot be produced, in which case nothing is written.
std::uint8_t send_dialog_message(const platform::Handle& dialog_input,
                                 const nlohmann::json& message);

}  // namespace release_setup
