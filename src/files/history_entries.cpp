/*
 * Takes a refused batch message back out of a conversation history in one change_history call,
 * searching from the newest message backwards.
 */
#include "files/history_entries.hpp"

#include "turns/history.hpp"

namespace novra::files {
namespace {

// Attachments match only in the same order with equal path and name; their other fields are not
// compared.
bool same_files(const std::vector<turns::Attachment>& stored, const std::vector<turns::Attachment>& given) {
  if (stored.size() != given.size()) return false;
  for (std::size_t i = 0; i < given.size(); ++i)
    if (stored[i].path != given[i].path || stored[i].name != given[i].name) return false;
  return true;
}

}  // namespace

void history_remove_unsent_user_message(std::string_view key, std::string_view text,
                                        const std::vector<turns::Attachment>& attachments) {
  (void)turns::change_history(key, [&](std::vector<turns::Message>& history) -> std::optional<std::size_t> {
    for (std::size_t i = history.size(); i-- > 0;) {
      const turns::Message& m = history[i];
      if (m.role != "user" || m.serverTs || m.text != text || !same_files(m.attachments, attachments)) continue;
      history.erase(history.begin() + static_cast<std::ptrdiff_t>(i));
      // The erased index is the callback's answer; when nothing matches, it answers nullopt.
      return i;
    }
    return std::nullopt;
  });
}

}  // namespace novra::files
