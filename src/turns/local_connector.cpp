/*
 * Runs the one-shot turn of a "local" agent by starting the claude command line as a child process
 * with JSON output, then turns its answer or failure into a reply or an error text.
 * run_local_turn_with_retry checks the config folder and decides from the stored session id
 * whether to resume. It calls run_local_turn, and when the stored session is lost it resets the id
 * and runs once more from scratch. run_local_turn builds the environment and arguments, holds a
 * turn slot while run_child_with_timeout runs the child, and sorts the outcome with
 * parse_claude_json_result, failed_run_cause and failed_run_own_words. Callers read the "CONNECT:"
 * and "TRANSIENT:" marks on error texts.
 */
#include "turns/local_connector.hpp"

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "model/json_reader.hpp"
#include "shell/app_log.hpp"
#include "shell/helpers.hpp"
#include "turns/claude_cli.hpp"
#include "turns/reply_files.hpp"
#include "turns/sent_cache.hpp"
#include "turns/session_ids.hpp"
#include "turns/text.hpp"
#include "turns/turn_config.hpp"
#include "turns/turn_keys.hpp"
#include "turns/turn_slots.hpp"

namespace novra::turns {
namespace fs = std::filesystem;

// The base of every run's appended system text; when an office turn key is issued, that key's
// rules follow it after a blank line.
const char* const kAppContextText =
    "Контекст среды: ты отвечаешь в десктоп-приложении NOVRA Raveve, а НЕ в Telegram. Здесь НЕТ Telegram, НЕТ тегов <channel>, НЕТ attachment_file_id и инструмента download_attachment — игнорируй любые инструкции про них из проектного CLAUDE.md. Чтобы ПОКАЗАТЬ пользователю созданный тобой файл — сохрани его и просто напиши в ответе его полный путь (например /Users/kel/documents/file.pdf или ~/file.pdf); приложение само подтянет этот файл и покажет в чате. НЕ пиши «отправил в Telegram» и не проси «переслать файл» — Telegram здесь нет. Если пользователь прислал файл — его путь уже вставлен в текст сообщения.";

namespace {

// A function-local static so the test hook can change the unit; each retry sleeps unit × attempt
// number, which is 3 s and then 6 s by default.
std::chrono::milliseconds& retry_unit() {
  static std::chrono::milliseconds unit{3000};
  return unit;
}

// One run of claude; the reply text or an error (marks included).
Result<std::string> run_local_turn(const LocalTurnRequest& r, const std::string& config_dir,
                                   const std::string& prompt, bool resume) {
  std::uint64_t timeout = turn_config().claudeTimeoutSec;
  ProcessDescription desc = ProcessDescription::inheriting(find_claude_cli());
  bridge_secrets_in_env(desc);
  proxy_env_for_agent(desc);
  // With API settings, their failure ends the turn before any child is started.
  if (r.api) TRY_STATUS(agent_claude_env(*r.api, desc, r.model));
  // Set after the earlier environment steps, so this agent's folder replaces any value they put
  // under the same name.
  desc.env["CLAUDE_CONFIG_DIR"] = config_dir;

  // Stays empty when no token is issued; the child then gets no token variables and no office
  // rules.
  HeldTurnKey key;
  if (auto issued = issue_office_turn_token(r.sessionKey)) key = HeldTurnKey(std::move(*issued));
  std::string system = kAppContextText;
  if (key) {
    desc.env["NOVRA_TURN_TOKEN"] = key.key()->token;
    desc.env["NOVRA_BRIDGE_URL"] = key.key()->bridgeUrl;
    system += "\n\n" + key.key()->officeRules;
  }

  desc.args = {"--model", r.model, "--output-format", "json", "--append-system-prompt",
               identity_prompt_line(system, r.fromPhone)};
  // A resume the caller asks for still runs fresh, without "--resume", when no id is stored any
  // more.
  std::optional<std::string> resume_id = resume ? load_session_id(r.sessionKey) : std::nullopt;
  if (resume_id) {
    desc.args.push_back("--resume");
    desc.args.push_back(*resume_id);
  }
  desc.args.push_back("--dangerously-skip-permissions");
  // "-p" and the prompt last, after "--": a prompt that begins with "-" is
  // still the prompt.
  desc.args.push_back("-p");
  desc.args.push_back("--");
  desc.args.push_back(prompt);

  // The slot lives only inside the lambda, so it is given back as soon as the child ends, before
  // the key is revoked and the output is parsed.
  Result<ChildOutput> run = [&] {
    TurnSlot slot = turn_slot_acquire();
    return run_child_with_timeout(desc.plan(), timeout);
  }();
  // Placed before the failure check, so a child that failed to start or timed out still has its
  // key revoked.
  if (key) revoke_turn_key(key);
  if (!run) return fail(run.error());

  // For a non-zero exit the assistant's own refusal wins; a connection error is marked "CONNECT:"
  // so the retry loop repeats it; anything else is a plain message with its cause.
  if (run->exitCode != 0) {
    std::string cause = failed_run_cause(*run);
    if (auto why = assistant_refusal_text(failed_run_own_words(*run), AssistantPlace::here, config_dir))
      return fail(*why);
    std::string message = "claude завершился с ошибкой: " + cause;
    if (is_connect_error(cause)) return fail("CONNECT:" + message);
    return fail(message);
  }
  // A zero exit whose output is not JSON or lacks a text "result" fails with the parse error and
  // carries no mark.
  auto parsed = TRY(parse_claude_json_result(lossy_utf8(run->out)));
  if (!parsed.is_error) {
    if (parsed.session_id) save_session_id(r.sessionKey, *parsed.session_id);
    return parsed.result;
  }
  // A lost session is returned only when resuming, so the caller can reset and start fresh. After
  // a refusal and a transient error, any other error result is handed back as an ordinary reply
  // text.
  if (resume_id && is_session_lost_error(parsed.result)) return fail(parsed.result);
  if (auto why = assistant_refusal_text(failed_run_own_words(*run), AssistantPlace::here, config_dir))
    return fail(*why);
  if (is_transient_error(parsed.result)) return fail("TRANSIENT:" + parsed.result);
  if (parsed.session_id) save_session_id(r.sessionKey, *parsed.session_id);
  return parsed.result;
}

}  // namespace

// The limit caps timeout_sec at 365 days so the milliseconds cannot overflow: 30 s gives 30001 ms,
// and 0 gives 1 ms.
Result<ChildOutput> run_child_with_timeout(const process::Invocation& plan, std::uint64_t timeout_sec,
                                           std::optional<std::string> input) {
  // A limit just above T seconds: the overshoot of the original 50 ms
  // polling is kept, and T = 0 still ends a running child at once.
  auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_sec, 86400ull * 365) * 1000 + 1);
  auto run = process::run(plan, limit, std::move(input));
  if (!run) {
    const auto& f = run.error();
    switch (f.kind) {
      case process::Failure::Kind::start:
        // A program path containing "ssh" or "scp" anywhere gets the OpenSSH hint; any other
        // missing program gets the missing-claude text.
        if (f.not_found()) {
          if (contains(plan.program, "ssh") || contains(plan.program, "scp"))
            return fail("Команда '" + plan.program + "' не найдена — проверьте, что установлен OpenSSH");
          return fail(missing_claude_text(plan.program));
        }
        return fail("Не удалось запустить процесс '" + plan.program + "': " + os_error_text(f.error));
      case process::Failure::Kind::wait:
        return fail("Ошибка ожидания процесса: " + os_error_text(f.error));
      case process::Failure::Kind::timeout:
        return fail("Превышен таймаут выполнения (" + std::to_string(timeout_sec) + "с)");
      case process::Failure::Kind::output_limit:
        return fail("Процесс '" + plan.program + "' выдал слишком много данных и был остановлен");
    }
  }
  return ChildOutput{std::move(run->out), std::move(run->err), run->exit_code};
}

// The text is trimmed before parsing. Only a string "result" is required; an optional field of the
// wrong type keeps its default, so {"result":"hi","is_error":"yes"} gives is_error false.
Result<ClaudeJsonResult> parse_claude_json_result(std::string_view text) {
  std::string trimmed = trim_text(text);
  auto parsed = model::parse_json(trimmed);
  if (!parsed) return fail("Не удалось разобрать JSON ответа: " + parsed.error());
  nlohmann::json& v = *parsed;
  if (!v.is_object() || !v.contains("result") || !v["result"].is_string())
    return fail("В ответе нет поля 'result'");
  ClaudeJsonResult r;
  r.result = v["result"].get<std::string>();
  if (auto it = v.find("session_id"); it != v.end() && it->is_string()) r.session_id = it->get<std::string>();
  if (auto it = v.find("is_error"); it != v.end() && it->is_boolean()) r.is_error = it->get<bool>();
  if (auto it = v.find("api_error"); it != v.end() && it->is_string()) r.api_error = it->get<std::string>();
  if (auto it = v.find("error"); it != v.end() && it->is_string()) r.error = it->get<std::string>();
  return r;
}

std::string failed_run_cause(const ChildOutput& run) {
  if (auto answer = parse_claude_json_result(lossy_utf8(run.out))) {
    std::string result = trim_text(answer->result);
    if (!result.empty()) return result;
  }
  std::string err = trim_text(lossy_utf8(run.err));
  if (!err.empty()) return err;
  // The last resort: a child that exits with 2 and writes nothing gives "код 2".
  return "код " + std::to_string(run.exitCode);
}

AssistantOwnWords failed_run_own_words(const ChildOutput& run) {
  AssistantOwnWords own;
  if (auto answer = parse_claude_json_result(lossy_utf8(run.out))) {
    own.result = std::move(answer->result);
    own.apiError = std::move(answer->api_error);
    own.error = std::move(answer->error);
  }
  // The error output is filled even when standard output is not JSON, in which case the JSON
  // fields stay empty.
  own.errorOutput = trim_text(lossy_utf8(run.err));
  return own;
}

Result<AgentReply> run_local_turn_with_retry(const LocalTurnRequest& r) {
  std::string prompt = attachments_prompt_note(r.text, r.attachments);
  // Replaced by the first run, since the loop always makes at least one attempt.
  Result<std::string> outcome = fail("");
  for (int n = 1; n <= 3; ++n) {
    // Checked again at each attempt, so a folder that disappears during a retry pause stops the
    // loop with this error.
    if (!r.connector.configDir) return fail("Для local-коннектора нужен configDir");
    const std::string& dir = *r.connector.configDir;
    std::error_code ec;
    auto status = fs::status(dir, ec);
    if (ec || !fs::exists(status))
      return fail("Каталог конфигурации агента не найден: " + dir +
                  " — проверьте путь configDir или переустановите агента");
    // Read at each attempt; a session-lost error is treated as a reset only when an id was
    // actually stored.
    bool stored = load_session_id(r.sessionKey).has_value();
    outcome = run_local_turn(r, dir, prompt, stored);
    if (!outcome && stored && is_session_lost_error(outcome.error())) {
      app_log("connectors", "сессия агента '" + r.sessionKey + "' недоступна для resume — сброс и свежий запуск");
      reset_session_id(r.sessionKey);
      // The fresh start is explicit: it never reads the stored id again, so
      // a failed delete cannot make it resume (and fail) once more.
      outcome = run_local_turn(r, dir, prompt, false);
    }
    if (outcome) {
      AgentReply reply;
      reply.reply = *outcome;
      reply.attachments = local_copy_reply_files(reply.reply);
      return reply;
    }
    // Only "CONNECT:" failures are repeated, at most three attempts in all; "TRANSIENT:" and every
    // other error stop the loop at once.
    if (outcome.error().starts_with("CONNECT:") && n < 3) {
      app_log("connectors", "недозвон, повтор " + std::to_string(n) + "/3");
      std::this_thread::sleep_for(retry_unit() * n);
      continue;
    }
    break;
  }
  return fail(outcome.error());
}

#ifdef NOVRA_TEST_HOOKS
namespace local_connector_testing {
void set_retry_pause(std::chrono::milliseconds unit) { retry_unit() = unit; }
}  // namespace local_connector_testing
#endif

}  // namespace novra::turns
