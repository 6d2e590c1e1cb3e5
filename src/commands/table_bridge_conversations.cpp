// Bridge conversation commands.
#include "commands/registry.hpp"
#include "conversations/approvals.hpp"
#include "conversations/chat_clear.hpp"
#include "conversations/history_sync.hpp"
#include "conversations/message_delete.hpp"
#include "conversations/reactions.hpp"
#include "conversations/read_marks.hpp"
#include "conversations/telegram.hpp"
#include "conversations/topics.hpp"
#include "turns/chat_commands.hpp"

namespace novra::commands {

namespace cv = novra::conversations;

// Every row is Async except clear_history, which is InDispatcher. Dispatcher::call sends every
// mode other than Async to its one-thread sync pool, so clear_history runs in arrival order with
// the other non-Async calls.
std::vector<Command> bridge_conversation_commands() {
  using enum Mode;
  // Short parameter names follow the keys by position: a is agentId and t is topic or topicId. The
  // topic is optional (OptText) in most rows but required Text in bridge_archive_topic,
  // bridge_rename_topic and bridge_sync_topic_history.
  return {
      row("apply_remote_delete", Async, {"agentId", "topic", "role", "text", "ts"},
          [](Text a, OptText t, Text role, Text text, OptText ts) {
            // role and text are required and ts is optional. The five keys match the five
            // parameters in order.
            return cv::apply_remote_delete(a, t, role, text, ts);
          }),
      row("bridge_archive_topic", Async, {"agentId", "topicId"},
          [](Text a, Text t) { return cv::bridge_archive_topic(a, t); }),
      row("bridge_confirm_decide", Async, {"id", "allow"},
          [](Text id, bool allow) { return cv::bridge_confirm_decide(id, allow); }),
      row("bridge_confirm_state", Async, {"id"}, [](Text id) { return cv::bridge_confirm_state(id); }),
      row("bridge_create_topic", Async, {"agentId", "title"},
          [](Text a, Text title) { return cv::bridge_create_topic(a, title); }),
      row("bridge_list_topics", Async, {"agentId"}, [](Text a) { return cv::bridge_list_topics(a); }),
      row("bridge_mark_read", Async, {"agentId", "topicId", "seq"},
          [](Text a, OptText t, OptI64 seq) { return cv::bridge_mark_read(a, t, seq); }),
      row("bridge_raw_history", Async, {"agentId", "topicId"},
          [](Text a, OptText t) { return cv::bridge_raw_history(a, t); }),
      row("bridge_reaction_add", Async, {"agentId", "topicId", "messageId", "emoji"},
          [](Text a, OptText t, Text m, Text e) { return cv::bridge_reaction_add(a, t, m, e); }),
      row("bridge_reaction_remove", Async, {"agentId", "topicId", "messageId", "emoji"},
          [](Text a, OptText t, Text m, Text e) { return cv::bridge_reaction_remove(a, t, m, e); }),
      row("bridge_reactions_list", Async, {"agentId", "topicId"},
          [](Text a, OptText t) { return cv::bridge_reactions_list(a, t); }),
      row("bridge_read_all", Async, {}, [] { return cv::bridge_read_all(); }),
      row("bridge_rename_topic", Async, {"agentId", "topicId", "title"},
          [](Text a, Text t, Text title) { return cv::bridge_rename_topic(a, t, title); }),
      row("bridge_sync_history", Async, {"agentId"}, [](Text a) { return cv::bridge_sync_history(a); }),
      row("bridge_sync_topic_history", Async, {"agentId", "topicId"},
          [](Text a, Text t) { return cv::bridge_sync_topic_history(a, t); }),
      row("bridge_unread", Async, {}, [] { return cv::bridge_unread(); }),
      row("clear_chat", Async, {"agentId", "topic"}, [](Text a, OptText t) { return cv::clear_chat(a, t); }),
      row("clear_history", InDispatcher, {"agentId"}, [](Text a) { return cv::clear_history(a); }),
      row("delete_chat_message", Async, {"agentId", "topic", "index", "role", "text"},
          [](Text a, OptText t, std::uint64_t index, Text role, Text text) {
            // index is read as std::uint64_t in the third position, matching where "index" sits in
            // the key list. open_telegram_share below takes App without a key, so its single key
            // "text" covers its only keyed parameter.
            return cv::delete_chat_message(a, t, index, role, text);
          }),
      row("open_telegram_share", Async, {"text"},
          [](App app, Text text) { return cv::open_telegram_share(app, text); }),
      row("sync_telegram", Async, {"agentId", "excludeSession", "topicId"},
          [](Text a, OptText exclude, OptText topic) { return cv::sync_telegram(a, exclude, topic); }),
  };
}

}  // namespace novra::commands
