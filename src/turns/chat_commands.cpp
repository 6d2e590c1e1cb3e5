#include "turns/chat_commands.hpp"

#include <filesystem>
#include <mutex>

#include "bridge/account_generation.hpp"
#include "shell/helpers.hpp"
#include "turns/history.hpp"
#include "turns/record_json.hpp"

namespace novra::turns {
namespace fs = std::filesystem;

namespace {

Status remove_history_file(const std::string& key) {
  fs::path path = TRY(history_file_path(key));
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return fail("Не удалось очистить историю: " + os_error_text(ec.value()));
  return {};
}

}  // namespace

Result<std::string> get_history(const std::string& agent_id, const std::optional<std::string>& topic) {
  return messages_json(TRY(load_history(history_key(agent_id, topic))));
}

Status clear_history(const std::string& agent_id) { return remove_history_file(agent_id); }

Status clear_chat(const std::string& agent_id, const std::optional<std::string>& topic) {
  bridge::OperationScope scope;
  std::string key = history_key(agent_id, topic);
  auto lock = history_lock(key);
  std::lock_guard guard(*lock);
  auto permit = TRY(bridge::chat_cache_write_allowed());
  return remove_history_file(key);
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
  history.erase(history.begin() + static_cast<std::ptrdiff_t>(index));
  return save_history(key, history);
}

}  // namespace novra::turns
