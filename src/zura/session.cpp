/*
 * Keeps the hire service sign-in in zura-session.json, checks that it belongs to the NOVRA person
 * now signed in, and derives account labels and hired agent ids. It also erases the sign-in
 * together with the ZURA agents and refreshes a refused token. Every read goes through read_text
 * and parse, so three cases stay apart: a missing file gives none, bytes that are not UTF-8 give
 * an error, and text that is not JSON counts as an unreadable sign-in. load_session erases a
 * sign-in that fails the owner check, while peek_session only looks. refresh_session and
 * erase_signin share a bounded, mutex-guarded list of replaced token digests, which every erase
 * clears.
 */
#include "zura/session.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agents/registry.hpp"
#include "bridge/session_file.hpp"
#include "model/collections.hpp"
#include "model/json_reader.hpp"
#include "model/plain_values.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "zura/clock.hpp"
#include "zura/service.hpp"

namespace novra::zura {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// These reasons go to erase_signin_quiet for the log; kNoValidUtf8 is the error read_text returns
// for bytes that are not UTF-8.
constexpr const char* kUnreadableReason = "файл входа ZURA не читается";
constexpr const char* kForeignReason = "вход ZURA принадлежит другому человеку NOVRA или без владельца";
constexpr const char* kExpiredReason = "ZURA ответил: сессия истекла";
constexpr const char* kNoValidUtf8 = "stream did not contain valid UTF-8";

// A state file read whole as UTF-8: nullopt when it does not exist.
Result<std::optional<std::string>> read_text(const fs::path& path) {
  // TRY hands read errors back unchanged; a missing file comes back as nullopt and skips the UTF-8
  // check.
  auto bytes = TRY(read_state_file(path));
  if (bytes && !model::is_valid_utf8(*bytes)) return fail(kNoValidUtf8);
  return bytes;
}

std::optional<json> parse(std::string_view text) {
  // The discarded value marks text that is not JSON; callers only ever see it as nullopt.
  json v = model::parse_json_or_discarded(text);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Tokens that a refresh replaced, by digest, with the account they belonged
// to and when: a request refused with one of them while the refresh ran
// takes the current token instead of refreshing again.
struct Replaced {
  // Only the SHA-256 digest of the token is held, not its text; at is the now_unix second of the
  // replacement.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
  std::string account;
  std::int64_t at;
};
std::mutex g_replaced_mu;
std::deque<Replaced> g_replaced;  // oldest first

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest_of(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

void remember_replaced(std::string_view token, const std::string& account) {
  std::lock_guard lock(g_replaced_mu);
  // Holds at most 32 entries: the 33rd replacement drops the oldest, so an old token can be
  // forgotten before its grace ends.
  if (g_replaced.size() >= 32) g_replaced.pop_front();
  g_replaced.push_back({digest_of(token), account, now_unix()});
}

bool replaced_recently(std::string_view token, const std::string& account) {
  auto d = digest_of(token);
  std::int64_t now = now_unix();
  std::lock_guard lock(g_replaced_mu);
  return std::any_of(g_replaced.begin(), g_replaced.end(), [&](const Replaced& r) {
    // A match needs the same token and account and an age in [0, kReplacedTokenGraceSec). With the
    // grace of 600 and a replacement at second 1000, checks at 1000 to 1599 match and at 1600 do
    // not; a clock that went back gives a negative age and no match.
    return r.digest == d && r.account == account && now - r.at >= 0 && now - r.at < kReplacedTokenGraceSec;
  });
}

// With erasing set, a sign-in that cannot be parsed or fails the owner check is deleted; without
// it, the same cases only yield none.
Result<std::optional<json>> read_checked(bool erasing) {
  fs::path path = TRY(session_file());
  auto text = read_text(path);
  // A read error or bytes that are not UTF-8 are reported as an error, and the file is left in
  // place.
  if (!text) return fail("Не удалось прочитать вход ZURA: " + text.error());
  if (!*text) return std::optional<json>();
  auto session = parse(**text);
  if (!session) {
    if (erasing) erase_signin_quiet(kUnreadableReason);
    return std::optional<json>();
  }
  bool has_token = !session_token(*session).empty();
  // An error finding the NOVRA person, such as a blank login, returns before any erase; no NOVRA
  // sign-in gives none, which the check below treats as foreign.
  auto person = TRY(novra_owner());
  auto owner = owner_from_json(*session);
  // All four must hold: a non-empty token, an owner in the file, a current NOVRA person, and equal
  // base, login and tenant id.
  if (has_token && owner && person && *owner == *person) return session;
  if (erasing) erase_signin_quiet(kForeignReason);
  return std::optional<json>();
}

}  // namespace

Result<fs::path> session_file() { return TRY(data_dir()) / "zura-session.json"; }

Result<std::optional<json>> load_session() { return read_checked(true); }

Result<std::optional<std::string>> peek_session() {
  auto session = TRY(read_checked(false));
  if (!session) return std::optional<std::string>();
  return account_label(*session);
}

// Every failure, a read error included, collapses to nullopt here.
std::optional<std::string> read_session_raw(const fs::path& path) {
  auto text = read_text(path);
  if (!text || !*text) return std::nullopt;
  auto session = parse(**text);
  if (!session) return std::nullopt;
  std::string token = session_token(*session);
  if (token.empty()) return std::nullopt;
  return token;
}

Status save_session(const json& session) {
  std::string bytes;
  try {
    // nlohmann's dump throws on a string value that is not valid UTF-8; that throw becomes an
    // error and nothing is written.
    bytes = session.dump(2);
  } catch (const std::exception& e) {
    return fail("Ошибка записи входа ZURA: " + std::string(e.what()));
  }
  fs::path path = TRY(session_file());
  return write_file_atomic(path, bytes);
}

Result<std::optional<Owner>> novra_owner() {
  fs::path path = TRY(bridge::session_path());
  auto text = read_text(path);
  if (!text) return fail("Не удалось прочитать вход NOVRA: " + text.error());
  // No session.json, unparseable JSON or missing bridge fields mean no NOVRA person; only a blank
  // login is an error.
  if (!*text) return std::optional<Owner>();
  auto session = parse(**text);
  if (!session) return std::optional<Owner>();
  auto fields = bridge::session_fields(*session);
  if (!fields) return std::optional<Owner>();
  if (model::is_blank(fields->login))
    return fail("Не удалось узнать логин NOVRA. Проверьте связь с мостом и попробуйте ещё раз. Вход в ZURA не начат.");
  return Owner{fields->bridge_url, fields->login, fields->tenant_id};
}

std::optional<Owner> owner_from_json(const json& session) {
  if (!session.is_object()) return std::nullopt;
  auto it = session.find("owner");
  if (it == session.end()) return std::nullopt;
  const std::string* login = model::find_text(*it, "login");
  if (!login) return std::nullopt;
  // tenantId may be absent or empty; base and login must both be non-empty, as checked next.
  Owner owner{model::text_member(*it, "base"), *login, model::text_member(*it, "tenantId")};
  if (owner.base.empty() || owner.login.empty()) return std::nullopt;
  return owner;
}

json owner_to_json(const Owner& owner) {
  return json{{"base", owner.base}, {"login", owner.login}, {"tenantId", owner.tenant_id}};
}

std::string session_token(const json& session) { return model::text_member(session, "sessionToken"); }

std::string tenant_name(const json& session) {
  if (!session.is_object()) return {};
  auto it = session.find("tenant");
  return it == session.end() ? std::string() : model::text_member(*it, "name");
}

std::string account_string(const json& session) {
  // Example: login " Ann " and tenant id "t1" give "ann@t1"; without a tenant object the string
  // ends in "@".
  std::string login = model::to_lower_full(model::trim_unicode(model::text_member(session, "login")));
  std::string tenant;
  if (session.is_object()) {
    auto it = session.find("tenant");
    if (it != session.end()) tenant = model::text_member(*it, "id");
  }
  return login + "@" + tenant;
}

std::string account_label_of(std::string_view account) {
  // FNV-1a over the bytes with the 64-bit offset basis and prime. The low 40 bits are printed as
  // ten zero-padded lower-case hex digits, which fit the 16-byte buffer with the terminator.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : account) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%010" PRIx64, h & ((std::uint64_t{1} << 40) - 1));
  return text;
}

std::string account_label(const json& session) { return account_label_of(account_string(session)); }

std::string agent_id(std::string_view account_key, std::string_view service_id) {
  // Example: key "0123456789" and service id "s1" give "zura~0123456789~s1", which parse_hired_id
  // splits back.
  return std::string(kHiredPrefix) + std::string(account_key) + "~" + std::string(service_id);
}

std::optional<HiredId> parse_hired_id(std::string_view id) {
  if (!id.starts_with(kHiredPrefix)) return std::nullopt;
  std::string_view rest = id.substr(kHiredPrefix.size());
  auto tilde = rest.find('~');
  // The first "~" after the prefix splits the id: "zura~abc~x~y" gives account "abc" and service
  // "x~y", while "zura~~x" and "zura~abc~" are rejected.
  if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 >= rest.size()) return std::nullopt;
  return HiredId{std::string(rest.substr(0, tilde)), std::string(rest.substr(tilde + 1))};
}

bool is_zura_agent(const model::Agent& agent) { return model::is_zura_agent(agent, is_service_url); }

void forget_replaced_tokens() {
  std::lock_guard lock(g_replaced_mu);
  g_replaced.clear();
}

EraseOutcome erase_signin(std::string_view reason) {
  EraseOutcome out;
  if (auto path = session_file()) {
    std::error_code ec;
    bool removed = fs::remove(*path, ec);
    if (ec) {
      std::string cause = os_error_text(ec.value());
      app_log("zura", "вход ZURA стереть не удалось (" + std::string(reason) + "): " + cause);
      out = {EraseKind::SignInNotErased, "Не удалось стереть вход ZURA: " + cause};
    } else if (removed) {
      app_log("zura", "вход ZURA стёрт: " + std::string(reason));
    }
  }
  // No request of the ended sign-in may pass for a refreshed one.
  forget_replaced_tokens();
  // Records an agent failure only when the file step succeeded, so SignInNotErased keeps
  // precedence.
  auto note = [&](std::string text) {
    if (out.kind == EraseKind::Erased) out = {EraseKind::AgentsNotRemoved, std::move(text)};
  };
  std::lock_guard lock(agents::agents_lock());
  auto list = agents::list_agents();
  if (!list) {
    note("Не удалось убрать агентов ZURA: " + list.error());
    return out;
  }
  // With no ZURA agent present, agents.json is not rewritten.
  if (std::none_of(list->begin(), list->end(), [](const model::Agent& a) { return is_zura_agent(a); })) return out;
  model::drop_zura_agents(*list, is_service_url);
  if (auto saved = agents::save_agents(*list); !saved) note("Не удалось убрать агентов ZURA: " + saved.error());
  return out;
}

void erase_signin_quiet(std::string_view reason) { (void)erase_signin(reason); }

Status remove_agents(std::string_view account_key) {
  std::lock_guard lock(agents::agents_lock());
  auto list = agents::list_agents();
  if (!list) return fail("Не удалось убрать агентов ZURA: " + list.error());
  std::size_t before = list->size();
  model::drop_owner_zura_agents(*list, account_key, is_service_url);
  // An unchanged size means nothing was dropped, so agents.json is not rewritten.
  if (list->size() == before) return {};
  if (auto saved = agents::save_agents(*list); !saved) return fail("Не удалось убрать агентов ZURA: " + saved.error());
  return {};
}

std::optional<Result<std::string>> refresh_session(const std::string& old_token) {
  // This erasing load also removes a foreign or unreadable sign-in before any network call.
  auto loaded = load_session();
  if (!loaded || !*loaded) return std::nullopt;
  json session = std::move(**loaded);
  std::string account = account_label(session);
  if (session_token(session) != old_token) {
    // Refused together with others while one of them refreshed: the token
    // that replaced it is already here.
    if (replaced_recently(old_token, account)) return Result<std::string>(session_token(session));
    return std::nullopt;
  }

  // The refused session token is sent under refreshToken, and the call waits up to 20 seconds.
  std::string body = json{{"refreshToken", old_token}}.dump();
  auto out = post(api_url("/auth/refresh"), &body, nullptr, std::chrono::seconds(20));
  if (out && out->status == 401) {
    // Only a 401 carrying the session_expired code erases the sign-in; every 401 fails with the
    // sign-in-expired text.
    if (error_code(out->body) == "session_expired") erase_signin_quiet(kExpiredReason);
    return Result<std::string>(fail("Вход в ZURA истёк — войдите в ZURA снова"));
  }
  // Transport failures, other error statuses and a body that is not JSON all get the same
  // not-answering text.
  if (!out || out->status >= 400) return Result<std::string>(fail(kNotAnsweringText));
  auto answer = parse(out->body);
  if (!answer) return Result<std::string>(fail(kNotAnsweringText));

  std::string fresh = model::text_member(*answer, "sessionToken");
  // An answer without sessionToken keeps the old token, and a missing refreshToken falls back to
  // the session token.
  if (fresh.empty()) fresh = old_token;
  std::string next_refresh = model::text_member(*answer, "refreshToken");
  session["sessionToken"] = fresh;
  session["refreshToken"] = next_refresh.empty() ? fresh : next_refresh;
  if (answer->is_object() && answer->contains("expiresAt")) session["expiresAt"] = (*answer)["expiresAt"];

  // The file is read again after the network call: if the sign-in changed or went away meanwhile,
  // the answer is dropped instead of overwriting it.
  auto again = load_session();
  if (!again || !*again || session_token(**again) != old_token)
    return Result<std::string>(fail("Вход в ZURA сменился — повторите действие"));
  if (auto saved = save_session(session); !saved) return Result<std::string>(fail(saved.error()));
  // An unchanged token needs no grace entry and no agent update.
  if (fresh == old_token) return Result<std::string>(fresh);

  // From here on, a refusal with old_token within the grace gets fresh from the file instead of
  // running a second refresh.
  remember_replaced(old_token, account);
  std::lock_guard lock(agents::agents_lock());
  if (auto list = agents::list_agents()) {
    bool changed = false;
    for (auto& a : *list) {
      // Only agents whose id parses as a hired id take the new token; URL-only ZURA agents keep
      // theirs. A failed save is ignored, since the session file already holds fresh.
      if (!parse_hired_id(a.id) || a.connector.token == fresh) continue;
      a.connector.token = fresh;
      changed = true;
    }
    if (changed) (void)agents::save_agents(*list);
  }
  return Result<std::string>(fresh);
}

}  // namespace novra::zura
