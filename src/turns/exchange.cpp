/*
 * Records a user's message or an agent's reply in a conversation's history unless it repeats one
 * already stored. append_unless runs one change_history on the key, so the repeat test sees the
 * stored messages under the history's lock. Only when the test finds no repeat is the message
 * appended. Its index is then returned as the first changed entry, so only the new end of the file
 * is rewritten. user_message and reply_message build the stored shape; the two record functions
 * supply the repeat tests.
 */
#include "turns/exchange.hpp"

#include <algorithm>
#include <functional>

#include "turns/history.hpp"
#include "turns/text.hpp"

namespace novra::turns {
namespace {

using RepeatTest = std::function<bool(const std::vector<Message>& history, const Message& message)>;

// `recorded` becomes true only inside the change, so a history that fails to load returns the
// load's error through TRY_STATUS, and a repeat returns false with nothing saved.
Result<bool> append_unless(std::string_view key, Message message, const RepeatTest& repeat) {
  bool recorded = false;
  TRY_STATUS(change_history(key, [&](std::vector<Message>& history) -> std::optional<std::size_t> {
    if (repeat(history, message)) return std::nullopt;
    history.push_back(std::move(message));
    recorded = true;
    return history.size() - 1;
  }));
  return recorded;
}

}  // namespace

Message user_message(std::string text, std::vector<Attachment> attachments, std::optional<std::string> mid,
                     std::string ts) {
  return Message{"user", std::move(text), std::move(ts), std::move(attachments), std::move(mid), std::nullopt,
                 std::nullopt};
}

Message reply_message(std::string text, std::vector<Attachment> attachments, std::string_view server_stamp,
                      std::string ts) {
  Message m{"agent", std::move(text), std::move(ts), std::move(attachments), std::nullopt, std::nullopt,
            std::nullopt};
  // A stamp that is blank after trimming leaves serverTs unset, and record_reply then never treats
  // that reply as a repeat.
  if (std::string stamp = trim_text(server_stamp); !stamp.empty()) m.serverTs = std::move(stamp);
  return m;
}

Result<bool> record_user_message(std::string_view key, Message message, IdlessRepeat idless) {
  return append_unless(key, std::move(message), [idless](const std::vector<Message>& history, const Message& m) {
    // A message with a mid is judged by its mid alone, whatever `idless` says.
    if (m.mid) return mid_among_recent(history, *m.mid);
    return idless == IdlessRepeat::kNewestSameMinute && !history.empty() &&
           same_user_message(history.back(), m.text, m.attachments, m.ts);
  });
}

Result<bool> record_reply(std::string_view key, Message reply) {
  return append_unless(key, std::move(reply), [](const std::vector<Message>& history, const Message& m) {
    // A reply without serverTs is always appended.
    return m.serverTs && std::any_of(history.begin(), history.end(), [&](const Message& old) {
             return old.role == "agent" && old.serverTs == m.serverTs;
           });
  });
}

}  // namespace novra::turns
