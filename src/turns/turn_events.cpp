/*
 * Sends a turn's events to the windows and ends each turn with a chat-done event. Every send
 * passes a shared gate, which shutdown_turn_events closes after stopping the repeat thread, so
 * nothing is emitted once it returns. finish_turn removes the turn's live file and keeps the done
 * payload, for lookup by reqId through chat_turn_result, in a bounded list with a two-hour
 * lifetime. It then sends chat-done and queues two repeats of the same payload, which a lazily
 * started background thread sends when they fall due.
 */
#include "turns/turn_events.hpp"

#include <condition_variable>
#include <deque>
#include <queue>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "model/json_reader.hpp"
#include "platform/events.hpp"
#include "shell/app_log.hpp"
#include "turns/history.hpp"
#include "turns/live_state.hpp"
#include "turns/record_json.hpp"
#include "turns/text.hpp"

namespace novra::turns {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Every event of a turn passes this gate. Once the application has closed it
// (shutdown), no turn thread emits any more, and none is in the middle of an
// emit: the windows' shell may then go away.
struct EmitGate {
  std::shared_mutex mu;
  bool closed = false;
};
EmitGate& gate() {
  static EmitGate g;
  return g;
}

void send(platform::Shell& app, const platform::EventRoute& route, std::string_view payload) {
  // A shared lock lets turn threads emit concurrently; closing the gate takes the exclusive lock
  // and so waits for every emit in progress.
  std::shared_lock lock(gate().mu);
  if (gate().closed) return;
  platform::emit_event(app, route, payload);
}

// ---- kept results ----
constexpr std::size_t kMaxResults = 64;
// Two hours. Kept results older than this are dropped on the next access to the list.
constexpr auto kResultLifetime = std::chrono::seconds(7200);

struct KeptResult {
  ChatDonePayload payload;
  Clock::time_point at;
};

struct Results {
  std::mutex mu;
  std::deque<KeptResult> list;
  Clock::duration skew{0};  // test clock offset
};

Results& results() {
  static Results r;
  return r;
}

// The caller holds r.mu; now already includes the test skew.
void drop_aged_locked(Results& r, Clock::time_point now) {
  std::erase_if(r.list, [&](const KeptResult& k) { return now - k.at >= kResultLifetime; });
}

// ---- the repeats of "chat-done" ----
struct Repeat {
  Clock::time_point due;
  std::uint64_t seq;
  platform::Shell* app;
  std::string payload;
  std::string agentId;
  std::string reqId;
  int label;  // 12 or 35
  // Orders the min-heap by due time; seq keeps equal times in scheduling order.
  bool operator>(const Repeat& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

class RepeatQueue {
 public:
  void schedule(platform::Shell& app, std::string payload, const std::string& agent_id,
                const std::string& req_id) {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    // Each finished turn is sent twice more, after first_ and after second_. The label only names
    // the default delays, in seconds, for the log.
    queue_.push({now + first_, seq_++, &app, payload, agent_id, req_id, 12});
    queue_.push({now + second_, seq_++, &app, std::move(payload), agent_id, req_id, 35});
    // The thread starts on first use and starts again after a shutdown, with stopping_ reset.
    if (!thread_.joinable()) {
      stopping_ = false;
      thread_ = std::thread([this] { loop(); });
    }
    // Wakes the loop so it re-checks the earliest due time against the new entries.
    cv_.notify_all();
  }

  void shutdown() {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Pending repeats are discarded, not sent.
      queue_ = {};
      // Joined outside the lock, because the loop needs the lock to wake and see stopping_.
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
  }

  void set_delays(std::chrono::milliseconds first, std::chrono::milliseconds second) {
    std::lock_guard lock(mu_);
    first_ = first;
    second_ = second;
  }

  std::size_t pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  ~RepeatQueue() { shutdown(); }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        // wait and wait_until release the lock, so schedule and shutdown can run while the loop
        // sleeps; a spurious wake only re-checks.
        cv_.wait(lock);
        continue;
      }
      auto due = queue_.top().due;
      if (Clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      Repeat r = queue_.top();
      queue_.pop();
      // Sent while holding the queue's lock, so that shutdown() returning
      // means no repeat reaches a window afterwards.
      send(*r.app, platform::kChatDone, r.payload);
      app_log("chat", "ход " + r.agentId + ": повтор chat-done (" + std::to_string(r.label) + " с, reqId " +
                          r.reqId + ")");
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Repeat, std::vector<Repeat>, std::greater<>> queue_;
  std::thread thread_;
  bool stopping_ = false;
  std::uint64_t seq_ = 0;
  std::chrono::milliseconds first_{12000};
  std::chrono::milliseconds second_{35000};
};

RepeatQueue& repeats() {
  static RepeatQueue q;
  return q;
}

// The live file stays when it names another (newer) turn of the conversation.
void remove_live_file(std::string_view history_key, const std::string& req_id) {
  // Nothing is removed while chat cache writes are not permitted.
  auto permit = bridge::chat_cache_write_allowed();
  if (!permit) return;
  auto path = live_stream_path(history_key);
  if (!path) return;
  auto text = read_file_text(*path);
  // An unreadable or unparsable file, or one without a string reqId, is treated as this turn's own
  // and removed.
  if (text && *text) {
    auto value = model::parse_json_or_discarded(**text);
    if (value.is_object()) {
      auto it = value.find("reqId");
      if (it != value.end() && it->is_string() && it->get<std::string>() != req_id) return;
    }
  }
  std::error_code ec;
  fs::remove(*path, ec);
  // The in-memory live state of this reqId is dropped along with the file.
  live_turn_forget(history_key, req_id);
}

}  // namespace

std::string chat_done_json(const ChatDonePayload& p) { return model::serialize_chat_done(p); }

void emit_chat_status(const TurnEventTarget& target, std::string_view status,
                      const std::optional<std::string>& tool) {
  send(target.app, platform::kChatStatus,
                       model::serialize_chat_status({target.reqId, target.agentId, std::string(status), tool,
                                                     std::nullopt}));
}

void emit_chat_tool_status(const TurnEventTarget& target, std::string_view phase,
                           const std::optional<std::string>& tool) {
  // Only thinking and composing are statuses of their own. Every other phase, e.g. reading, goes
  // out as status tool with the phase attached.
  std::string_view status = phase == "thinking" ? "thinking" : phase == "composing" ? "composing" : "tool";
  send(target.app, platform::kChatStatus,
                       model::serialize_chat_status({target.reqId, target.agentId, std::string(status), tool,
                                                     std::string(phase)}));
}

void emit_chat_delta(const TurnEventTarget& target, std::string_view delta) {
  send(target.app, platform::kChatDelta,
                       model::serialize_chat_delta({target.reqId, target.agentId, std::string(delta)}));
}

void emit_chat_reset(const TurnEventTarget& target) {
  send(target.app, platform::kChatReset, model::serialize_chat_reset({target.reqId, target.agentId}));
}

void emit_chat_inserted(const TurnEventTarget& target) {
  // The same payload shape as a reset, sent on the inserted route.
  send(target.app, platform::kChatInserted,
                       model::serialize_chat_reset({target.reqId, target.agentId}));
}

void emit_chat_saved(const TurnEventTarget& target, std::string_view history_key,
                     const std::optional<std::string>& mid, std::string_view text,
                     std::string_view user_msg_ts) {
  // The user message is stamped in history before the window hears that it was saved.
  stamp_user_message(history_key, "user", mid, text, user_msg_ts);
  send(target.app, platform::kChatSaved,
                       model::serialize_chat_saved({target.reqId, target.agentId, std::string(user_msg_ts)}));
}

TurnEnd error_end(std::string text) {
  TurnEnd end;
  end.fullText = std::move(text);
  end.isError = true;
  return end;
}

void finish_turn(const TurnEventTarget& target, std::string_view history_key,
                 const std::optional<std::string>& topic, TurnEnd end) {
  // Removed first, so the live file is gone by the time the window receives chat-done.
  remove_live_file(history_key, target.reqId);

  ChatDonePayload payload{target.reqId, target.agentId, std::move(end.fullText), std::move(end.sessionId),
                          end.isError,  std::move(end.attachments), std::move(end.userMsgTs),
                          std::move(end.msgTs), end.dropped, end.inserted, end.interrupted};
  {
    Results& r = results();
    std::lock_guard lock(r.mu);
    auto now = Clock::now() + r.skew;
    drop_aged_locked(r, now);
    // A repeated reqId replaces its older entry, and past 64 entries the oldest go first, so a
    // lookup finds at most one result per reqId.
    std::erase_if(r.list, [&](const KeptResult& k) { return k.payload.reqId == payload.reqId; });
    // Stored before sending, so a window that calls chat_turn_result right after the event already
    // finds it.
    r.list.push_back({payload, now});
    while (r.list.size() > kMaxResults) r.list.pop_front();
  }

  std::string json = chat_done_json(payload);
  send(target.app, platform::kChatDone, json);

  // The first true flag names the outcome: a dropped turn that is also an error logs as dropped.
  const char* outcome = payload.dropped       ? "обрыв потока"
                        : payload.interrupted ? "ход прерван"
                        : payload.inserted    ? "вставлено в идущий ход"
                        : payload.isError     ? "ошибка"
                                              : "ответ";
  bool with_topic = topic && !topic->empty();
  app_log("chat", "ход " + target.agentId + (with_topic ? " (тема)" : "") + ": конец хода, " + outcome +
                      " (reqId " + target.reqId + ", " + std::to_string(char_count(payload.fullText)) +
                      " симв., вложений " + std::to_string(payload.attachments.size()) + ", адрес у моста: " +
                      (payload.msgTs.empty() ? "нет" : "есть") + "); событие отдано окну");

  // The repeats reuse the same serialized payload, so each one is identical to the first send.
  repeats().schedule(target.app, std::move(json), target.agentId, target.reqId);
}

std::optional<ChatDonePayload> chat_turn_result(std::string_view req_id) {
  Results& r = results();
  std::lock_guard lock(r.mu);
  // Aged entries are dropped before the lookup, so a result older than two hours is never
  // returned.
  drop_aged_locked(r, Clock::now() + r.skew);
  for (const auto& k : r.list)
    if (k.payload.reqId == req_id) return k.payload;
  return std::nullopt;
}

void shutdown_turn_events() {
  // Repeats stop first; the exclusive lock then waits out any emit in progress before the gate
  // closes, so no event follows this return.
  repeats().shutdown();
  std::unique_lock lock(gate().mu);
  gate().closed = true;
}

#ifdef NOVRA_TEST_HOOKS
namespace turn_events_testing {
void set_repeat_delays(std::chrono::milliseconds first, std::chrono::milliseconds second) {
  repeats().set_delays(first, second);
}
void age_results(std::chrono::seconds by) {
  // Advancing skew ages every kept result at once, without waiting.
  std::lock_guard lock(results().mu);
  results().skew += by;
}
void clear_results() {
  std::lock_guard lock(results().mu);
  results().list.clear();
  results().skew = {};
}
std::size_t pending_repeats() { return repeats().pending(); }
void reopen() {
  std::unique_lock lock(gate().mu);
  gate().closed = false;
}
}  // namespace turn_events_testing
#endif

}  // namespace novra::turns
