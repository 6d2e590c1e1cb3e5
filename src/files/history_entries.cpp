#include "files/history_entries.hpp"

#include <mutex>

#include "shell/helpers.hpp"
#include "turns/history.hpp"

namespace novra::files {
namespace {

bool same_files(const std::vector<turns::Attachment>& stored, const std::vector<turns::Attachment>& given) {
  if (stored.size() != given.size()) return false;
  for (std::size_t i = 0; i < given.size(); ++i)
    if (stored[i].path != given[i].path || stored[i].name != given[i].name) return false;
  return true;
}

}  // namespace

Status history_add_user_message(std::string_view key, std::string_view text,
                                const std::vector<turns::Attachment>& attachments) {
  auto lock = turns::history_lock(key);
  std::lock_guard guard(*lock);
  auto history = TRY(turns::load_history(key));
  std::string ts = format_local_time();
  if (!history.empty() && turns::same_user_message(history.back(), text, attachments, ts)) return {};
  history.push_back(turns::Message{"user", std::string(text), ts, attachments, std::nullopt, std::nullopt,
                                   std::nullopt});
  return turns::save_history(key, history);
}

void history_append_message(std::string_view key, const turns::Message& message) {
  auto lock = turns::history_lock(key);
  std::lock_guard guard(*lock);
  auto history = turns::load_history(key);
  if (!history) return;
  history->push_back(message);
  (void)turns::save_history(key, *history);
}

void history_remove_unsent_user_message(std::string_view key, std::string_view text,
                                        const std::vector<turns::Attachment>& attachments) {
  auto lock = turns::history_lock(key);
  std::lock_guard guard(*lock);
  auto history = turns::load_history(key);
  if (!history) return;
  for (auto it = history->rbegin(); it != history->rend(); ++it) {
    if (it->role != "user" || it->serverTs || it->text != text || !same_files(it->attachments, attachments))
      continue;
    history->erase(std::next(it).base());
    (void)turns::save_history(key, *history);
    return;
  }
}

}  // namespace novra::files
