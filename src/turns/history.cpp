#include "turns/history.hpp"

#include <map>

#include "bridge/account_generation.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "model/file_stems.hpp"
#include "shell/helpers.hpp"
#include "turns/record_json.hpp"
#include "turns/text.hpp"

namespace novra::turns {
namespace fs = std::filesystem;

namespace {

std::map<std::string, std::shared_ptr<std::mutex>>& lock_map() {
  static std::map<std::string, std::shared_ptr<std::mutex>> m;
  return m;
}
std::mutex& lock_map_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string safe_file_stem(std::string_view key) { return model::file_stem_for_key(key); }

std::string history_key(std::string_view agent_id, const std::optional<std::string>& topic) {
  if (!topic || topic->empty()) return std::string(agent_id);
  return std::string(agent_id) + "@" + *topic;
}

std::string base_agent_id(std::string_view agent_id) {
  auto slash = agent_id.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == agent_id.size())
    return std::string(agent_id);
  return std::string(agent_id.substr(0, slash));
}

Result<fs::path> history_dir() {
  fs::path dir = TRY(data_dir()) / "history";
  return ensure_dir(dir, "history/");
}

Result<fs::path> history_file_path(std::string_view key) {
  return TRY(history_dir()) / (safe_file_stem(key) + ".json");
}

std::shared_ptr<std::mutex> history_lock(std::string_view key) {
  std::string stem = safe_file_stem(key);
  std::lock_guard guard(lock_map_mutex());
  auto& slot = lock_map()[stem];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<std::optional<std::string>> read_file_text(const fs::path& path) {
  auto bytes = TRY(read_state_file(path));
  if (bytes && !is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Result<std::vector<Message>> load_history(std::string_view key) {
  fs::path path = TRY(history_file_path(key));
  auto text = read_file_text(path);
  if (!text) return fail("Чтение истории: " + text.error());
  if (!*text) return std::vector<Message>{};
  std::string_view body = **text;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::vector<Message>{};
  auto messages = read_messages_text(body);
  if (!messages) return fail("Разбор истории: " + messages.error());
  return messages;
}

Status save_history(std::string_view key, const std::vector<Message>& messages) {
  auto permit = TRY(bridge::chat_cache_write_allowed());
  fs::path path = TRY(history_file_path(key));
  TRY_STATUS(write_file_atomic(path, write_messages_file(messages)));
  restrict_file_acl(path);
  return {};
}

void stamp_user_message(std::string_view key, std::string_view role,
                        const std::optional<std::string>& mid, std::string_view text,
                        std::string_view bridge_time) {
  std::string stamp = trim_text(bridge_time);
  if (stamp.empty()) return;

  auto lock = history_lock(key);
  std::lock_guard guard(*lock);
  auto history = load_history(key);
  if (!history) return;
  for (auto it = history->rbegin(); it != history->rend(); ++it) {
    if (it->role != role) continue;
    bool match = mid ? (it->mid && *it->mid == *mid) : it->text == text;
    if (!match) continue;
    if (!it->serverTs) {
      it->serverTs = stamp;
      (void)save_history(key, *history);
    }
    return;
  }
}

Status save_agent_reply(std::string_view key, std::vector<Message> messages) {
  auto lock = history_lock(key);
  std::lock_guard guard(*lock);
  auto history = TRY(load_history(key));
  for (auto& m : messages) history.push_back(std::move(m));
  return save_history(key, history);
}

bool same_user_message(const Message& stored, std::string_view text,
                       const std::vector<Attachment>& attachments, std::string_view ts) {
  if (stored.role != "user" || stored.text != text || stored.ts != ts) return false;
  if (stored.attachments.size() != attachments.size()) return false;
  for (std::size_t i = 0; i < attachments.size(); ++i)
    if (stored.attachments[i].path != attachments[i].path ||
        stored.attachments[i].name != attachments[i].name)
      return false;
  return true;
}

bool mid_among_recent(const std::vector<Message>& history, std::string_view mid, std::size_t window) {
  std::size_t seen = 0;
  for (auto it = history.rbegin(); it != history.rend() && seen < window; ++it, ++seen)
    if (it->mid && *it->mid == mid) return true;
  return false;
}

}  // namespace novra::turns
