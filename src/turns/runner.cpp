/*
 * Runs one chat turn on a detached thread and reports it to the window as events. chat_stream
 * looks up the agent, checks the attachments and stores the user's message, then starts a thread
 * that restores the caller's account generation and calls run_turn_streaming. That function picks
 * a road by connector kind: HTTP without attachments streams from the agent server, HTTP with
 * attachments and mock go through run_message, and every other kind runs claude through
 * spawn_claude_streaming. Each road ends with finish_turn, and the duplicate-send claim is
 * released before that so that a repeat of the same message finds it free.
 */
#include "turns/runner.hpp"

#include <atomic>
#include <thread>

#include "bridge/account_generation.hpp"
#include "shell/app_log.hpp"
#include "shell/helpers.hpp"
#include "turns/agent_lookup.hpp"
#include "turns/claude_cli.hpp"
#include "turns/exchange.hpp"
#include "turns/history.hpp"
#include "turns/http_connector.hpp"
#include "turns/live_state.hpp"
#include "turns/one_shot.hpp"
#include "turns/reply_files.hpp"
#include "turns/sent_cache.hpp"
#include "turns/ssh_connector.hpp"
#include "turns/ssh_transfer.hpp"
#include "turns/session_ids.hpp"
#include "turns/stream_reader.hpp"
#include "turns/text.hpp"
#include "turns/turn_events.hpp"

namespace novra::turns {
namespace {

// The number of turn threads started by chat_stream that have not yet left their account scope.
std::atomic<int> g_running{0};

// The turn's inputs, held by the thread through a shared_ptr; the rerun after a lost session works
// on a copy.
struct Turn {
  std::string agentId;
  std::string reqId;
  Agent agent;
  std::string text;
  std::vector<Attachment> attachments;
  std::optional<std::string> session;
  std::optional<std::string> topic;
  std::optional<std::string> clientMsgId;
};

// An agent server's reply (one-shot or streamed): recorded (a failed write
// is ignored, the reply has come) and the end of the turn.
void finish_with_reply(const TurnEventTarget& target, const Turn& t, const std::string& key, AgentReply reply) {
  (void)record_reply(key, reply_message(reply.reply, reply.attachments, reply.msgTs, format_local_time()));
  TurnEnd end;
  end.fullText = std::move(reply.reply);
  end.attachments = std::move(reply.attachments);
  end.userMsgTs = std::move(reply.userMsgTs);
  end.msgTs = std::move(reply.msgTs);
  end.inserted = reply.inserted;
  finish_turn(target, key, t.topic, std::move(end));
}

void one_shot_road(const TurnEventTarget& target, const Turn& t, const std::string& key) {
  auto reply = run_message(OneShotRequest{t.agentId, t.agent.connector, t.agent.model, t.text, t.attachments,
                                          t.topic, t.clientMsgId, std::nullopt, false});
  if (!reply) {
    std::string text = reply.error();
    // Only the TRANSIENT: mark is removed from the text shown in the window; the error otherwise
    // passes through unchanged.
    if (text.starts_with("TRANSIENT:")) text.erase(0, 10);
    finish_turn(target, key, t.topic, error_end(std::move(text)));
    return;
  }
  // The whole reply arrives at once, so the window gets one status, a single delta with the full
  // text, and then the saved event.
  emit_chat_status(target, "writing", std::nullopt);
  if (!reply->reply.empty()) emit_chat_delta(target, reply->reply);
  if (!reply->userMsgTs.empty()) emit_chat_saved(target, key, t.clientMsgId, t.text, reply->userMsgTs);
  finish_with_reply(target, t, key, std::move(*reply));
}

void http_road(const TurnEventTarget& target, const Turn& t, const std::string& key) {
  StreamedText streamed;
  HttpStreamCallbacks cb;
  cb.on_delta = [&](const std::string& piece) {
    emit_chat_delta(target, piece);
    std::lock_guard guard(streamed.mu);
    streamed.text += piece;
    // After each delta the live-turn record gets the whole text so far along with the size of the
    // new piece.
    live_turn_append(key, target.reqId, streamed.text, piece.size());
  };
  cb.on_status = [&](const std::string& status) { emit_chat_status(target, status, std::nullopt); };
  cb.on_phase = [&](const std::string& phase, const std::optional<std::string>& tool) {
    emit_chat_tool_status(target, phase, tool);
  };
  // A reset discards everything streamed so far, in the window, in streamed.text and in the
  // live-turn record alike.
  cb.on_reset = [&] {
    emit_chat_reset(target);
    {
      std::lock_guard guard(streamed.mu);
      streamed.text.clear();
    }
    live_turn_write(key, target.reqId, "");
  };
  cb.on_saved = [&](const std::string& ts) { emit_chat_saved(target, key, t.clientMsgId, t.text, ts); };
  cb.on_inserted = [&] { emit_chat_inserted(target); };
  auto reply = http_stream_turn(t.agentId, t.agent.connector, t.text, t.topic, t.clientMsgId, cb);
  if (!reply) {
    // The marks come off in a fixed order, STOP: then TRANSIENT: then DROP:.
    // "STOP:TRANSIENT:DROP:x" ends as "x" with interrupted and dropped both true, while
    // "DROP:STOP:x" keeps "STOP:x" as its text.
    auto [without_stop, interrupted] = strip_stop_prefix(reply.error());
    auto [text, dropped] = strip_transient_and_drop(std::move(without_stop));
    TurnEnd end = error_end(std::move(text));
    end.dropped = dropped;
    end.interrupted = interrupted;
    finish_turn(target, key, t.topic, std::move(end));
    return;
  }
  stamp_user_message(key, "user", t.clientMsgId, t.text, reply->userMsgTs);
  finish_with_reply(target, t, key, std::move(*reply));
}

// `fresh_start`: the rerun after a lost session. It never reads a stored
// session id and never reruns again; it inherits the first run's claim.
void run_turn_streaming(const TurnEventTarget& target, const Turn& t, bool fresh_start, SentClaim claim = {});

void process_road(const TurnEventTarget& target, const Turn& t, const std::string& key, bool fresh_start,
                  SentClaim claim) {
  // The claim is let go before the end is announced: a window that sends the
  // same message again as soon as "chat-done" arrives must find it free.
  auto finish = [&](TurnEnd end) {
    claim.release();
    finish_turn(target, key, t.topic, std::move(end));
  };
  if (!fresh_start) {
    // Only the first run claims the clientMsgId. A refused claim ends the turn before anything
    // runs; nothing is held, so there is nothing to release.
    auto checked = stream_duplicate_check(t.clientMsgId);
    if (!checked) {
      finish_turn(target, key, t.topic, error_end(checked.error()));
      return;
    }
    claim = std::move(*checked);
  }
  std::optional<std::string> resume = t.session;
  // A session passed with the message is used first; otherwise the stored id is resumed, except on
  // the rerun, which must start a new session.
  if (!resume && !fresh_start) resume = load_session_id(t.agentId);
  std::string prompt = attachments_prompt_note(
      t.text, t.agent.connector.kind == "ssh" ? ssh_upload_attachments(t.agent.connector, t.attachments)
                                              : t.attachments);

  auto started = spawn_claude_streaming(t.agent, prompt, resume);
  if (!started) {
    const std::string& cause = started.error();
    // A missing-claude message passes through as it is; any other start failure gets the "Ошибка
    // запуска: " prefix.
    finish(error_end(is_missing_claude_text(cause) ? cause : "Ошибка запуска: " + cause));
    return;
  }
  auto outcome = read_claude_stream(started->child, target, key);
  if (!outcome) {
    finish(error_end(outcome.error()));
    return;  // the key is released, and so revoked, in the background
  }
  // The remote shell reports a missing program in words of its own.
  if (t.agent.connector.kind == "ssh" && outcome->isError)
    if (auto missing = missing_remote_claude(outcome->exitCode, outcome->errorOutput))
      outcome->text = *missing;
  // These rewrites change only the text shown; isError stays set, so the reply is neither recorded
  // nor searched for files.
  if (outcome->isError) {
    auto place = t.agent.connector.kind == "ssh" ? AssistantPlace::remote : AssistantPlace::here;
    AssistantOwnWords own{outcome->resultText, outcome->resultApiError, outcome->resultError, outcome->errorOutput};
    if (auto why = assistant_refusal_text(own, place, t.agent.connector.configDir.value_or("")))
      outcome->text = std::move(*why);
  }
  if (started->key) revoke_turn_key(started->key);

  // There is at most one rerun. It needs a resumed session on a first run, and the rerun has
  // fresh_start set and no session, so it cannot come back here. The claim moves along, so the
  // message stays claimed until the rerun ends.
  if (outcome->sessionLost && resume && !fresh_start) {
    app_log("chat_stream", "сессия агента '" + t.agentId + "' протухла — сброс и повтор");
    reset_session_id(t.agentId);
    Turn again = t;
    again.session.reset();
    run_turn_streaming(target, again, true, std::move(claim));
    return;
  }
  if (outcome->sessionId) save_session_id(t.agentId, *outcome->sessionId);
  std::vector<Attachment> files;
  if (!outcome->isError) {
    // Reply files are collected only for the local and ssh kinds; any other kind ends with no
    // files.
    if (t.agent.connector.kind == "local") files = local_copy_reply_files(outcome->text);
    if (t.agent.connector.kind == "ssh") files = ssh_fetch_reply_files(t.agent.connector, outcome->text);
    (void)record_reply(key, reply_message(outcome->text, files, "", format_local_time()));
  }
  TurnEnd end;
  end.fullText = std::move(outcome->text);
  end.sessionId = std::move(outcome->sessionId);
  end.isError = outcome->isError;
  end.attachments = std::move(files);
  finish(std::move(end));
}

void run_turn_streaming(const TurnEventTarget& target, const Turn& t, bool fresh_start, SentClaim claim) {
  std::string key = history_key(t.agentId, t.topic);
  // A turn started under an account that has since changed stops before any request and releases
  // its claim first.
  if (bridge::operation_context_set() &&
      bridge::operation_context_generation() != bridge::current_account_generation()) {
    app_log("chat", "операция прежнего аккаунта остановлена до запроса к мосту");
    claim.release();
    finish_turn(target, key, t.topic, error_end(bridge::kAccountChangedText));
    return;
  }
  emit_chat_status(target, "thinking", std::nullopt);
  bool with_topic = t.topic && !t.topic->empty();
  app_log("chat", "ход " + t.agentId + (with_topic ? " (тема)" : "") + ": старт (reqId " + t.reqId + ")");
  const std::string& kind = t.agent.connector.kind;
  // Both server roads release the claim at once because they do not use it; process_road keeps it
  // and releases it itself.
  if (kind == "http" && t.attachments.empty()) {
    claim.release();
    http_road(target, t, key);
  } else if (kind == "http" || kind == "mock") {
    claim.release();
    one_shot_road(target, t, key);
  } else {
    process_road(target, t, key, fresh_start, std::move(claim));
  }
}

}  // namespace

// "STOP:timed out" gives {"timed out", true}; a text without the prefix comes back unchanged with
// false.
std::pair<std::string, bool> strip_stop_prefix(std::string text) {
  if (!text.starts_with("STOP:")) return {std::move(text), false};
  return {text.substr(5), true};
}

// TRANSIENT: is removed whether or not DROP: follows: "TRANSIENT:DROP:x" gives {"x", true} and
// "TRANSIENT:x" gives {"x", false}.
std::pair<std::string, bool> strip_transient_and_drop(std::string text) {
  if (text.starts_with("TRANSIENT:")) text.erase(0, 10);
  if (!text.starts_with("DROP:")) return {std::move(text), false};
  return {text.substr(5), true};
}

int streamed_turns_running() { return g_running.load(); }

// Returns the request id as soon as the thread has started; the turn itself reaches the window
// only as events. An unknown agent, a refused attachment or a failed store returns an error, and
// then no turn runs.
Result<std::string> chat_stream(platform::Shell& app, StreamedTurnArgs args) {
  bridge::OperationScope scope;
  Agent agent = TRY(find_turn_agent(args.agentId));
  std::vector<Attachment> attachments = args.attachments ? std::move(*args.attachments) : std::vector<Attachment>{};
  // A refused attachment stops the message before it is stored or sent.
  TRY_STATUS(check_attachments(attachments));
  std::string req_id = args.reqId && !is_blank(*args.reqId) ? *args.reqId : "sr-" + timestamp_file_stem();
  std::string key = history_key(args.agentId, args.topic);
  bool with_mid = args.clientMsgId && !is_blank(*args.clientMsgId);
  // A message already stored (a re-send) is not stored twice; whether the
  // agent runs again is the duplicate-send protection's decision. A message
  // without an id has always been stored as sent: a caller repeating it
  // means to say it again.
  TRY_STATUS(record_user_message(
      key, user_message(args.text, attachments, with_mid ? args.clientMsgId : std::nullopt, format_local_time()),
      IdlessRepeat::kNever));
  auto turn = std::make_shared<Turn>(Turn{args.agentId, req_id, std::move(agent), std::move(args.text),
                                          std::move(attachments), std::move(args.session), std::move(args.topic),
                                          std::move(args.clientMsgId)});
  // The account generation of this call goes into the thread, so the turn can tell if the account
  // changed in the meantime.
  std::uint64_t generation = scope.generation();
  platform::Shell* shell = &app;
  // Raised before the thread exists so the count never misses a running turn; the catch undoes it
  // if the thread cannot be created.
  ++g_running;
  try {
    std::thread([turn, generation, shell] {
      {
        // The inner braces close the operation scope before the counter drops, so a count of zero
        // means no turn thread is still inside its scope.
        bridge::OperationScope context(generation);
        TurnEventTarget target{*shell, turn->reqId, turn->agentId};
        run_turn_streaming(target, *turn, false);
      }
      --g_running;
    }).detach();
  } catch (const std::system_error& e) {
    --g_running;
    return fail(std::string("Не удалось запустить ход: ") + e.what());
  }
  return req_id;
}

}  // namespace novra::turns
