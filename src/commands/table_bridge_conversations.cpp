// Bridge conversation commands.
#include "commands/registry.hpp"
#include "conversations/chat_clear.hpp"
#include "conversations/history_sync.hpp"
#include "turns/chat_commands.hpp"

namespace novra::commands {

std::vector<Command> bridge_conversation_commands() {
  using enum Mode;
  return {
      row("apply_remote_delete", Async, {"agentId", "topic", "role", "text", "ts"},
          [](Text, OptText, Text, Text, OptText) { return not_available(); }),
      row("bridge_archive_topic", Async, {"agentId", "topicId"}, [](Text, Text) { return not_available(); }),
      row("bridge_confirm_decide", Async, {"id", "allow"}, [](Text, bool) { return not_available(); }),
      // Reaches the confirmation request with "GET", the id, an empty path
      // suffix and no body.
      row("bridge_confirm_state", Async, {"id"}, [](Text) { return not_available(); }),
      row("bridge_create_topic", Async, {"agentId", "title"}, [](Text, Text) { return not_available(); }),
      row("bridge_list_topics", Async, {"agentId"}, [](Text) { return not_available(); }),
      row("bridge_mark_read", Async, {"agentId", "topicId", "seq"}, [](Text, OptText, OptI64) { return not_available(); }),
      row("bridge_raw_history", Async, {"agentId", "topicId"}, [](Text, OptText) { return not_available(); }),
      row("bridge_reaction_add", Async, {"agentId", "topicId", "messageId", "emoji"},
          [](Text, OptText, Text, Text) { return not_available(); }),
      row("bridge_reaction_remove", Async, {"agentId", "topicId", "messageId", "emoji"},
          [](Text, OptText, Text, Text) { return not_available(); }),
      row("bridge_reactions_list", Async, {"agentId", "topicId"}, [](Text, OptText) { return not_available(); }),
      row("bridge_read_all", Async, {}, [] { return not_available(); }),
      row("bridge_rename_topic", Async, {"agentId", "topicId", "title"}, [](Text, Text, Text) { return not_available(); }),
      row("bridge_sync_history", Async, {"agentId"}, [](Text a) { return conversations::bridge_sync_history(a); }),
      row("bridge_sync_topic_history", Async, {"agentId", "topicId"}, [](Text, Text) { return not_available(); }),
      row("bridge_unread", Async, {}, [] { return not_available(); }),
      row("clear_chat", Async, {"agentId", "topic"}, [](Text a, OptText t) { return conversations::clear_chat(a, t); }),
      row("clear_history", InDispatcher, {"agentId"}, [](Text a) { return conversations::clear_history(a); }),
      row("delete_chat_message", Async, {"agentId", "topic", "index", "role", "text"},
          [](Text agent_id, OptText topic, std::uint64_t index, Text role, Text text) -> Reply {
            TRY_STATUS(turns::delete_chat_message(agent_id, topic, index, role, text));
            return json_null();
          }),
      row("open_telegram_share", Async, {"text"}, [](Text) { return not_available(); }),
      row("sync_telegram", Async, {"agentId", "excludeSession", "topicId"},
          [](Text, OptText, OptText) { return not_available(); }),
  };
}

}  // namespace novra::commands
