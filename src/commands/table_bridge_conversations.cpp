// Bridge conversation commands.
#include "commands/registry.hpp"
#include "conversations/approvals.hpp"
#include "conversations/chat_clear.hpp"
#include "conversations/history_sync.hpp"
#include "conversations/reactions.hpp"
#include "conversations/read_marks.hpp"
#include "conversations/topics.hpp"
#include "turns/chat_commands.hpp"

namespace novra::commands {

namespace cv = novra::conversations;

namespace {

// A conversation body's JSON answer, or its error text, as the row's reply.
Reply answer_of(Result<Json> answer) {
  if (!answer) return fail(answer.error());
  return json_text(*answer);
}

}  // namespace

std::vector<Command> bridge_conversation_commands() {
  using enum Mode;
  return {
      row("apply_remote_delete", Async, {"agentId", "topic", "role", "text", "ts"},
          [](Text, OptText, Text, Text, OptText) { return not_available(); }),
      row("bridge_archive_topic", Async, {"agentId", "topicId"},
          [](Text a, Text t) { return answer_of(cv::bridge_archive_topic(a, t)); }),
      row("bridge_confirm_decide", Async, {"id", "allow"},
          [](Text id, bool allow) { return answer_of(cv::bridge_confirm_decide(id, allow)); }),
      row("bridge_confirm_state", Async, {"id"}, [](Text id) { return answer_of(cv::bridge_confirm_state(id)); }),
      row("bridge_create_topic", Async, {"agentId", "title"},
          [](Text a, Text title) { return answer_of(cv::bridge_create_topic(a, title)); }),
      row("bridge_list_topics", Async, {"agentId"}, [](Text a) { return answer_of(cv::bridge_list_topics(a)); }),
      row("bridge_mark_read", Async, {"agentId", "topicId", "seq"},
          [](Text a, OptText t, OptI64 seq) { return answer_of(cv::bridge_mark_read(a, t, seq)); }),
      row("bridge_raw_history", Async, {"agentId", "topicId"},
          [](Text a, OptText t) { return answer_of(cv::bridge_raw_history(a, t)); }),
      row("bridge_reaction_add", Async, {"agentId", "topicId", "messageId", "emoji"},
          [](Text a, OptText t, Text m, Text e) { return answer_of(cv::bridge_reaction_add(a, t, m, e)); }),
      row("bridge_reaction_remove", Async, {"agentId", "topicId", "messageId", "emoji"},
          [](Text a, OptText t, Text m, Text e) { return answer_of(cv::bridge_reaction_remove(a, t, m, e)); }),
      row("bridge_reactions_list", Async, {"agentId", "topicId"},
          [](Text a, OptText t) { return answer_of(cv::bridge_reactions_list(a, t)); }),
      row("bridge_read_all", Async, {}, [] { return answer_of(cv::bridge_read_all()); }),
      row("bridge_rename_topic", Async, {"agentId", "topicId", "title"},
          [](Text a, Text t, Text title) { return answer_of(cv::bridge_rename_topic(a, t, title)); }),
      row("bridge_sync_history", Async, {"agentId"}, [](Text a) { return cv::bridge_sync_history(a); }),
      row("bridge_sync_topic_history", Async, {"agentId", "topicId"},
          [](Text a, Text t) { return cv::bridge_sync_topic_history(a, t); }),
      row("bridge_unread", Async, {}, [] { return answer_of(cv::bridge_unread()); }),
      row("clear_chat", Async, {"agentId", "topic"}, [](Text a, OptText t) { return cv::clear_chat(a, t); }),
      row("clear_history", InDispatcher, {"agentId"}, [](Text a) { return cv::clear_history(a); }),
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
