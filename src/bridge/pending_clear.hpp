// The pending-clear mark of a conversation, and the refusal with which an
// older bridge turns down several files sent as one message.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "model/history_records.hpp"
#include "result.hpp"

namespace novra::bridge {

// history/<key with every character but letters, digits and "-" as "_">.clearpending
// (the history folder is created when missing).
Result<std::filesystem::path> pending_clear_path(std::string_view history_key);

// The mark, or nullopt when it is missing, unreadable or damaged.
std::optional<model::PendingClear> load_pending_clear(std::string_view history_key);

// Exactly "Мост вернул ошибку (HTTP 400): Недопустимое имя или тип файла"
// once white space around it is removed.
bool is_old_bridge_batch_refusal(std::string_view error_text);

}  // namespace novra::bridge
