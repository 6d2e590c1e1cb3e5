// The hire service sign-in on this computer: zura-session.json, the NOVRA
// person it belongs to, the names that tell service accounts apart, the
// erase of the sign-in together with every hired agent, and the refresh of
// a refused service token.
//
// zura-session.json is one JSON object, keys in byte order, two-space
// indent: "bridgeUrl" (the service base at sign-in), "expiresAt" (as the
// service sent it, or null), "login" (trimmed), "owner" {"base", "login",
// "tenantId"} (the NOVRA person), "refreshToken", "sessionToken"
// (non-empty) and "tenant" (as the service sent it, or {}).
//
// A sign-in counts only for the NOVRA person that made it: every erasing
// read compares the stored owner with session.json and erases a sign-in
// that is unreadable, tokenless, ownerless or someone else's.
//
// Locks, in this order where several are held: the hire lock (hire.hpp),
// the bridge's SESSION_LOCK, the agent-list lock, then the shared side of
// the state-file lock for the moment of a read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/agent.hpp"
#include "result.hpp"

namespace novra::zura {

// The NOVRA person a sign-in belongs to.
struct Owner {
  std::string base;       // the bridge address, no trailing "/"
  std::string login;      // as session.json holds it
  std::string tenant_id;  // "" when none
  bool operator==(const Owner&) const = default;
};

inline constexpr std::string_view kHiredPrefix = "zura~";

// <data folder>/zura-session.json.
Result<std::filesystem::path> session_file();

// The current valid sign-in (erasing an unreadable or foreign one), or none.
Result<std::optional<nlohmann::json>> load_session();
// The same checks without erasing: the account key of a valid sign-in.
Result<std::optional<std::string>> peek_session();
// The non-empty "sessionToken" of the file at `path`, no owner check.
std::optional<std::string> read_session_raw(const std::filesystem::path& path);
// Writes the object; the caller holds SESSION_LOCK.
Status save_session(const nlohmann::json& session);

// The NOVRA person now signed in (session.json), or none.
Result<std::optional<Owner>> novra_owner();
std::optional<Owner> owner_from_json(const nlohmann::json& session);
nlohmann::json owner_to_json(const Owner& owner);

// The session's "sessionToken" when it is a string, else "".
std::string session_token(const nlohmann::json& session);
// The "name" string of the session's "tenant", else "".
std::string tenant_name(const nlohmann::json& session);

// "login@tenant": the trimmed, lower-cased login and the tenant id.
std::string account_string(const nlohmann::json& session);
// Ten lower-case hex digits naming the account (FNV-1a of the account string).
std::string account_label(const nlohmann::json& session);
std::string account_label_of(std::string_view account_string);

// "zura~" + account key + "~" + the service's agent id.
std::string agent_id(std::string_view account_key, std::string_view service_id);
// The parts of a well-formed hired id ("zura~a~b", a and b not empty; b may
// hold further "~").
struct HiredId {
  std::string account;
  std::string service_id;
};
std::optional<HiredId> parse_hired_id(std::string_view id);
// A ZURA agent: its id begins with "zura~", or its connector URL is on the
// service.
bool is_zura_agent(const model::Agent& agent);

// Erasing.
enum class EraseKind { Erased, SignInNotErased, AgentsNotRemoved };
struct EraseOutcome {
  EraseKind kind = EraseKind::Erased;
  std::string text;  // the cause, for the log; empty when erased
};
// Deletes zura-session.json (logging the reason) and every ZURA agent of
// agents.json; the agent step runs even when the file step failed.
EraseOutcome erase_signin(std::string_view reason);
void erase_signin_quiet(std::string_view reason);
// Removes the hired agents of one account (and URL-only and malformed ZURA
// agents); other accounts' agents stay.
Status remove_agents(std::string_view account_key);

// The refresh of a refused token, run by the shared session refresh under
// SESSION_LOCK: nullopt when the token is not the current sign-in's (nor
// one a refresh has just replaced); else the new token or the text.
std::optional<Result<std::string>> refresh_session(const std::string& old_token);

// How long a token that a refresh replaced is still answered with its
// successor, so that requests that were refused together refresh once.
inline constexpr std::int64_t kReplacedTokenGraceSec = 600;
// Forgets them (every erase does; tests start clean).
void forget_replaced_tokens();

}  // namespace novra::zura
