/*
 * Carries out the older control actions for one agent: it finds the agent in the agent list, then
 * acts only on what this computer stores, which is the session file at agent_session_path and the
 * history from the supplied loader. A mock connector gets a canned reply before any file is
 * touched. Unknown actions also come back as a message, not a failure, so only lookup, file and
 * history errors reach the caller as failures.
 */
#include "agents/session_actions.hpp"

#include <system_error>

#include "agents/registry.hpp"
#include "model/unicode.hpp"
#include "shell/atomic_write.hpp"
#include "shell/helpers.hpp"

namespace novra::agents {
namespace {

constexpr size_t kShownMessages = 6;
constexpr size_t kShownCharacters = 100;

// Line breaks become spaces so each message fits on one line; text over 100 characters (counted by
// char_count, not bytes) is cut to 100 and gets "…".
std::string shortened(const std::string& text) {
  std::string flat = text;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  if (model::char_count(flat) <= kShownCharacters) return flat;
  return model::first_chars(flat, kShownCharacters) + "…";
}

}  // namespace

Result<std::string> agent_control(const std::string& agent_id, const std::string& action,
                                  const HistoryLoader& load_history) {
  auto list = TRY(list_agents());
  auto it = std::find_if(list.begin(), list.end(), [&](const Agent& a) { return a.id == agent_id; });
  if (it == list.end()) return fail("Агент '" + agent_id + "' не найден");
  const Agent& agent = *it;
  if (agent.connector.kind == "mock") return "Демо-агент: «" + action + "» выполнено (заглушка)";

  if (action == "stop") {
    auto path = TRY(agent_session_path(agent_id));
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // Only a session file that was not there is no failure: a file that
    // stays would resume the conversation the user asked to end.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail("Не удалось остановить сессию: " + os_error_text(ec.value()));
    return std::string("Активная сессия остановлена");
  }
  if (action == "restart") {
    auto path = TRY(agent_session_path(agent_id));
    std::error_code ec;
    // symlink_status lets a dangling link still count as present and be removed; a missing file is
    // no error.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      if (!std::filesystem::remove(path, ec) && ec)
        return fail("Не удалось сбросить сессию: " + os_error_text(ec.value()));
    }
    return std::string("Контекст сброшен — следующее сообщение начнёт новую сессию");
  }
  if (action == "hibernate") {
    auto path = TRY(agent_session_path(agent_id));
    auto content = read_state_file(path);
    // When the file can't be read, holds no value or isn't valid UTF-8, there is nothing to
    // report; nothing is written either way.
    if (!content || !*content || !is_valid_utf8(**content)) return std::string("Сохранять нечего — активной сессии нет");
    auto id = model::trim_unicode(**content);
    if (id.empty()) return std::string("Сохранять нечего — активной сессии нет");
    return "Сессия сохранена (id " + std::string(id) + ")";
  }
  if (action == "logs") {
    auto messages = TRY(load_history(agent_id));
    if (messages.empty()) return std::string("История пуста");
    // With 10 messages, from is 4 and indices 4–9 are shown; with 3 messages, from is 0.
    size_t from = messages.size() > kShownMessages ? messages.size() - kShownMessages : 0;
    std::string out;
    for (size_t i = from; i < messages.size(); ++i) {
      const auto& m = messages[i];
      if (i > from) out += '\n';
      out += "[" + m.ts + "] " + (m.role == "user" ? std::string("Вы") : agent.name) + ": " +
             shortened(m.text);
    }
    return out;
  }
  return "Неизвестное действие: " + action;
}

}  // namespace novra::agents
