#include "turns/chat_commands.hpp"

#include <filesystem>
#include <mutex>

#include "bridge/account_generation.hpp"
#include "model/history_records.hpp"
#include "shell/atomic_write.hpp"
#include "shell/helpers.hpp"
#include "turns/history.hpp"
#include "turns/record_json.hpp"

namespace novra::turns {
namespace fs = std::filesystem;

namespace {

// Records a deleted message in the conversation's skip list, so that a
// synchronisation with the bridge does not bring it back.
Status remember_deleted(const std::string& key, const Message& m) {
  fs::path path = TRY(history_dir()) / (safe_file_stem(key) + ".deleted");
  std::vector<model::DeletedEntry> list;
  if (auto text = read_file_text(path); text && *text)
    if (auto read = model::read_deleted_entry_list(**text)) list = std::move(*read);
  model::DeletedEntry entry{m.role, m.text, m.serverTs ? m.serverTs : std::optional<std::string>(m.ts)};
  if (!model::add_deleted_entry(list, std::move(entry))) return {};
  return write_file_atomic(path, model::serialize_deleted_entry_list(list));
}

}  // namespace

Result<std::string> get_history(const std::string& agent_id, const std::optional<std::string>& topic) {
  return messages_json(TRY(load_history(history_key(agent_id, topic))));
}

Status delete_chat_message(const std::string& agent_id, const std::optional<std::string>& topic,
                           std::uint64_t index, const std::string& role, const std::string& text) {
  bridge::OperationScope scope;
  std::string key = history_key(agent_id, topic);
  auto lock = history_lock(key);
  std::lock_guard guard(*lock);
  auto history = TRY(load_history(key));
  if (index >= history.size()) return fail("Сообщение не найдено (история изменилась)");
  const Message& entry = history[static_cast<std::size_t>(index)];
  if (entry.role != role || entry.text != text) return fail("Сообщение рассинхронизировано — обновите чат");
  Message removed = entry;
  history.erase(history.begin() + static_cast<std::ptrdiff_t>(index));
  TRY_STATUS(save_history(key, history));
  // Deleting the bridge's copy belongs to the bridge conversations; until it
  // confirms, the skip list keeps the message from coming back.
  return remember_deleted(key, removed);
}

}  // namespace novra::turns
