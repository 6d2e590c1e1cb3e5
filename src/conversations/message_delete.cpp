/*
 * Deletes one message here and then at the bridge, or applies a deletion the bridge reports from
 * another device. delete_chat_message removes the entry under the conversation's history lock
 * through remove_local_message, then asks the bridge through delete_at_bridge with that lock
 * released. Only when the bridge does not confirm does it take the lock again to add a skip-list
 * entry. apply_remote_delete matches, erases, saves and adds its skip-list entry under one hold of
 * the same per-key lock.
 */
#include "conversations/message_delete.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "conversations/chat_clear.hpp"
#include "conversations/companion_files.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "turns/history.hpp"

namespace novra::conversations {

using json = nlohmann::json;

namespace {

// The removed message's bridge time, kept for the bridge request and the
// skip list.
Result<std::optional<std::string>> remove_local_message(const std::string& key, std::uint64_t index,
                                                        const std::string& role, const std::string& text) {
  // The lock covers load, check, erase and save, so no other writer under this lock can shift the
  // entries between the check and the save.
  auto lock = turns::history_lock(key);
  std::lock_guard guard(*lock);
  auto history = TRY(turns::load_history(key));
  if (index >= history.size()) return fail("Сообщение не найдено (история изменилась)");
  auto at = history.begin() + static_cast<std::ptrdiff_t>(index);
  // The index alone is not enough, because a history that changed since the window read it can
  // hold another message at that place; role and text must both still match.
  if (at->role != role || at->text != text) return fail("Сообщение рассинхронизировано — обновите чат");
  // Copied before the erase, which invalidates `at`.
  std::optional<std::string> server_ts = at->serverTs;
  history.erase(at);
  TRY_STATUS(turns::save_history(key, history));
  return server_ts;
}

// Whether the bridge confirmed the deletion; an agent that is no bridge
// agent, a refusal and an unreachable bridge all count as not confirmed.
Result<bool> delete_at_bridge(const std::string& agent_id, const std::optional<std::string>& topic,
                              const std::string& key, const std::string& role, const std::string& text,
                              const std::optional<std::string>& server_ts) {
  auto address = bridge_history_url(agent_id);
  if (!address) return false;
  // Reached only for a bridge agent, and only after the local deletion is already saved.
  TRY_STATUS(bridge::ensure_account_unchanged());
  json body{{"role", bridge_role_of(role)}, {"text", text}};
  // An absent or empty ts sends only role and text.
  if (server_ts && !server_ts->empty()) body["ts"] = *server_ts;
  auto answer = bridge_delete_history(with_topic_query(address->url + "/message", topic), address->token, body);
  // A transport failure is logged and counted as unconfirmed, so the caller falls back to the skip
  // list instead of failing.
  if (!answer) {
    app_log("bridge", "delete_chat_message " + key + ": мост недоступен: " + answer.error());
    return false;
  }
  return *answer;
}

}  // namespace

std::string bridge_role_of(const std::string& local_role) { return local_role == "agent" ? "assistant" : "user"; }
std::string local_role_of(const std::string& bridge_role) { return bridge_role == "assistant" ? "agent" : "user"; }

Status delete_chat_message(const std::string& agent_id, const std::optional<std::string>& topic,
                           std::uint64_t index, const std::string& role, const std::string& text) {
  bridge::OperationScope scope;
  std::string key = turns::history_key(agent_id, topic);
  std::optional<std::string> server_ts = TRY(remove_local_message(key, index, role, text));
  // A confirmed deletion needs no skip-list entry; an error from the bridge step returns with the
  // local deletion already saved.
  if (TRY(delete_at_bridge(agent_id, topic, key, role, text, server_ts))) return {};
  // Under the history lock, so that this add and a remote deletion's add to
  // the same skip list cannot overwrite each other.
  auto lock = turns::history_lock(key);
  std::lock_guard guard(*lock);
  return add_to_skip_list(key, model::DeletedEntry{role, text, server_ts});
}

Result<bool> apply_remote_delete(const std::string& agent_id, const std::optional<std::string>& topic,
                                 const std::string& role, const std::string& text,
                                 const std::optional<std::string>& ts) {
  std::string key = turns::history_key(agent_id, topic);
  std::string local_role = local_role_of(role);
  std::optional<std::string> wanted_ts;
  // A ts that is blank after Unicode trimming counts as no ts, so matching falls back to text
  // alone.
  if (ts) {
    std::string trimmed(model::trim_unicode(*ts));
    if (!trimmed.empty()) wanted_ts = std::move(trimmed);
  }

  auto lock = turns::history_lock(key);
  std::lock_guard guard(*lock);
  auto history = TRY(turns::load_history(key));
  // Walks from the end so the newest match wins; std::next(it).base() is the forward iterator of
  // the same element.
  auto newest = [&](auto matches) {
    for (auto it = history.rbegin(); it != history.rend(); ++it)
      if (it->role == local_role && matches(*it)) return std::next(it).base();
    return history.end();
  };
  auto found = history.end();
  // E.g. history [A(ts "7", "hi"), B(no ts, "hi")] and ts "9": no entry has ts "9", so the second
  // pass takes B, which has no serverTs and the same text.
  if (wanted_ts) {
    found = newest([&](const turns::Message& m) { return m.serverTs == wanted_ts; });
    if (found == history.end())
      found = newest([&](const turns::Message& m) { return !m.serverTs && m.text == text; });
  } else {
    found = newest([&](const turns::Message& m) { return m.text == text; });
  }

  bool removed = found != history.end();
  // The skip entry keeps the reported ts, or else the removed entry's own serverTs.
  std::optional<std::string> entry_ts = wanted_ts;
  if (removed) {
    if (!entry_ts) entry_ts = found->serverTs;
    history.erase(found);
    TRY_STATUS(turns::save_history(key, history));
  }
  // Added even when nothing was removed, so the message stays on the skip list for a later sync
  // that brings it in.
  TRY_STATUS(add_to_skip_list(key, model::DeletedEntry{local_role, text, entry_ts}));
  if (removed) app_log("bridge", "история " + key + ": запись удалена с другого устройства");
  return removed;
}

}  // namespace novra::conversations
