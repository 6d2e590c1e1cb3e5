/*
 * Reads session.json and derives facts from it, and supplies the helpers that write it. Each
 * loader reads the file again through read_state_file and parse_json and picks keys with
 * text_member, so a missing or non-string key reads as "". The loaders differ in how strictly they
 * treat absence and damage. load_bridge_session keeps read errors apart from absence,
 * load_bridge_session_full folds every problem into kNoSessionText, and bridge_session_stored
 * counts damage as stored. Sign-ins write through serialize_session and bridge_save_session_locked
 * under session_lock.
 */
#include "bridge/session_file.hpp"

#include <nlohmann/json.hpp>

#include "bridge/bridge_agents.hpp"
#include "bridge/text_util.hpp"
#include "model/json_reader.hpp"
#include "model/plain_values.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"

namespace novra::bridge {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Only a JSON boolean true counts; the string "true" or the number 1 gives false.
bool is_true(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The parser's message without the library's bracketed prefix.
std::string parser_message(const std::exception& e) {
  // Example: "[json.exception.type_error.316] invalid UTF-8 byte" becomes "invalid UTF-8 byte".
  std::string m = e.what();
  if (m.rfind("[json.exception.", 0) == 0) {
    auto close = m.find("] ");
    if (close != std::string::npos) m = m.substr(close + 2);
  }
  return m;
}

}  // namespace

std::mutex& session_lock() {
  static std::mutex mu;
  return mu;
}

Result<fs::path> session_path() { return TRY(data_dir()) / "session.json"; }

// nlohmann's default object keeps its keys sorted, so dump(2) writes them in byte order. dump
// throws on invalid UTF-8 in a string, which becomes the serialization error text.
Result<std::string> serialize_session(const json& session) {
  try {
    return session.dump(2);
  } catch (const std::exception& e) {
    return fail(bridge_session_serialize_error(parser_message(e)));
  }
}

std::string tenant_id_of(const json& tenant) { return model::text_member(tenant, "id"); }

Result<BridgeAddressToken> load_bridge_session() {
  fs::path path = TRY(session_path());
  auto read = read_state_file(path);
  if (!read) return fail("Не удалось прочитать session.json: " + read.error());
  if (!*read) return fail(kNoSessionText);
  auto parsed = model::parse_json(**read);
  if (!parsed) return fail("Ошибка разбора session.json: " + parsed.error());
  std::string url = model::text_member(*parsed, "bridgeUrl");
  if (url.empty()) return fail("В session.json нет bridgeUrl");
  std::string token = model::text_member(*parsed, "sessionToken");
  if (token.empty()) return fail(session_token_missing_error());
  return BridgeAddressToken{trim_trailing_slashes(url), token};
}

Result<BridgeSessionFields> load_bridge_session_full() {
  fs::path path = TRY(session_path());
  auto read = read_state_file(path);
  // A failed read and a missing file both become kNoSessionText here, unlike in
  // load_bridge_session.
  if (!read || !*read) return fail(kNoSessionText);
  auto parsed = model::parse_json(**read);
  if (!parsed) return fail("Ошибка разбора session.json: " + parsed.error());
  auto fields = session_fields(*parsed);
  if (!fields) return fail(kNoSessionText);
  return *fields;
}

std::optional<BridgeSessionFields> session_fields(const json& session) {
  BridgeSessionFields f;
  f.bridge_url = trim_trailing_slashes(model::text_member(session, "bridgeUrl"));
  f.session_token = model::text_member(session, "sessionToken");
  if (f.session_token.empty() || f.bridge_url.empty()) return std::nullopt;
  f.login = model::text_member(session, "login");
  f.tenant_id = session.is_object() && session.contains("tenant") ? tenant_id_of(session["tenant"]) : "";
  return f;
}

// Returns nullopt only when the file is missing, unreadable or not JSON. A JSON value with none of
// these keys still yields an identity whose fields are all empty.
std::optional<SessionIdentity> previous_session_identity(const fs::path& path) {
  auto read = read_state_file(path);
  if (!read || !*read) return std::nullopt;
  auto v = model::parse_json(**read);
  if (!v) return std::nullopt;
  SessionIdentity id;
  id.login = model::text_member(*v, "login");
  id.bridge_url = trim_trailing_slashes(model::text_member(*v, "bridgeUrl"));
  id.tenant_id = v->is_object() && v->contains("tenant") ? tenant_id_of((*v)["tenant"]) : "";
  return id;
}

// The token is not compared, so a refreshed session of the same person on the same bridge counts
// as the same identity.
bool same_session_identity(const BridgeSessionFields& a, const BridgeSessionFields& b) {
  return a.bridge_url == b.bridge_url && a.login == b.login && a.tenant_id == b.tenant_id;
}

bool session_is_own_bridge_window(const json& session) {
  if (is_true(session, "link")) return false;
  if (is_true(session, "local")) return true;
  std::string url = model::text_member(session, "bridgeUrl");
  bool loopback = url.size() > 16 && (url.rfind("http://127.0.0.1", 0) == 0 || url.rfind("http://localhost", 0) == 0);
  std::string tenant = session.is_object() && session.contains("tenant") ? tenant_id_of(session["tenant"]) : "";
  return loopback && model::text_member(session, "login") == "owner" && tenant == "novra";
}

// The trimmed URL must equal address exactly, so the caller must pass address without trailing
// slashes.
bool window_session_at(std::string_view session_text, std::string_view address) {
  auto v = model::parse_json(session_text);
  if (!v || model::text_member(*v, "sessionToken").empty() || !session_is_own_bridge_window(*v)) return false;
  return trim_trailing_slashes(model::text_member(*v, "bridgeUrl")) == address;
}

// Doubt counts as stored: an unreadable file or one that is not JSON returns true, and only a
// missing file or a parsed one without a token returns false.
bool bridge_session_stored() {
  auto path = session_path();
  if (!path) return false;
  auto read = read_state_file(*path);
  if (!read) return true;  // exists but unreadable
  if (!*read) return false;
  auto v = model::parse_json(**read);
  if (!v) return true;
  return !model::text_member(*v, "sessionToken").empty();
}

std::optional<std::string> session_refresh_token(std::string_view session_text) {
  auto v = model::parse_json(session_text);
  if (!v) return std::nullopt;
  std::string t = model::text_member(*v, "refreshToken");
  if (t.empty()) return std::nullopt;
  return t;
}

// The "tenant" value is returned whatever its type, null included; an empty object comes back only
// when the key is missing.
json session_tenant_value(const json& session) {
  if (session.is_object()) {
    auto it = session.find("tenant");
    if (it != session.end()) return *it;
  }
  return json::object();
}

// Missing covers a non-object session and a token that is absent or not a string.
TokenMatch session_token_matches(const json& session, std::string_view token) {
  if (!session.is_object()) return TokenMatch::Missing;
  auto it = session.find("sessionToken");
  if (it == session.end() || !it->is_string()) return TokenMatch::Missing;
  return it->get<std::string>() == token ? TokenMatch::Equal : TokenMatch::Different;
}

Status bridge_save_session_locked(const std::optional<SessionIdentity>& previous, const fs::path& path,
                                  std::string_view bytes) {
  std::lock_guard lock(session_lock());
  // Agents are dropped before the write, and an error from the drop returns before anything is
  // written. A previous identity with an empty URL skips the drop.
  if (previous && !previous->bridge_url.empty()) {
    auto dropped = drop_previous_account_agents(previous->bridge_url);
    if (!dropped) return fail(dropped.error());
  }
  return write_file_atomic(path, bytes);
}

std::string bridge_session_serialize_error(std::string_view cause) {
  return "Ошибка сериализации session.json: " + std::string(cause);
}
std::string session_write_error(std::string_view cause) {
  return "Ошибка записи session.json: " + std::string(cause);
}
std::string session_token_missing_error() { return "В session.json нет sessionToken"; }

}  // namespace novra::bridge
