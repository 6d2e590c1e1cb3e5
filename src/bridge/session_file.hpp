// session.json: the window's sign-in to a bridge. One JSON object, read as a
// free value (each reader picks the keys it needs) and written with its keys
// in ascending byte order, indented by two spaces, without a final line feed.
//
// Keys: "bridgeUrl", "expiresAt", "link", "local", "login", "refreshToken",
// "refreshedFrom", "sessionToken", "tenant". Readers read the file anew on
// every call; nothing is cached. Only the sign-in flows write it through
// bridge_save_session_locked; the refresh and the login restore write it
// under session_lock() themselves, and the sign-out deletes it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::bridge {

inline constexpr const char* kNoSessionText = "Сессия не найдена — выполните вход";

struct BridgeSessionFields {
  std::string bridge_url;     // trailing slashes removed, never empty
  std::string session_token;  // never empty
  std::string login;          // empty when absent
  std::string tenant_id;      // empty when absent
};

// Who a stored session belongs to.
struct SessionIdentity {
  std::string login, bridge_url, tenant_id;
};

struct BridgeAddressToken {
  std::string bridge_url;
  std::string session_token;
};

// SESSION_LOCK: held for read-check-write sequences on session.json.
std::mutex& session_lock();

// <data folder>/session.json (the data folder's error text otherwise).
Result<std::filesystem::path> session_path();

Result<BridgeAddressToken> load_bridge_session();
Result<BridgeSessionFields> load_bridge_session_full();
std::optional<BridgeSessionFields> session_fields(const nlohmann::json& session);
std::optional<SessionIdentity> previous_session_identity(const std::filesystem::path& path);
bool same_session_identity(const BridgeSessionFields& a, const BridgeSessionFields& b);
bool session_is_own_bridge_window(const nlohmann::json& session);
bool window_session_at(std::string_view session_text, std::string_view address);
bool bridge_session_stored();
std::optional<std::string> session_refresh_token(std::string_view session_text);
nlohmann::json session_tenant_value(const nlohmann::json& session);
enum class TokenMatch { Equal, Different, Missing };
TokenMatch session_token_matches(const nlohmann::json& session, std::string_view token);

// The "id" string of a tenant value, else "".
std::string tenant_id_of(const nlohmann::json& tenant);

// The file form: keys in byte order, two-space indent, no final line feed.
Result<std::string> serialize_session(const nlohmann::json& session);

// Stores a new session of a sign-in: under SESSION_LOCK, first drops the
// bridge agents of the previous identity's bridge (their URL lies under it),
// then writes the bytes with write_file_atomic. A damaged agent list does not
// stop the sign-in (the drop is skipped and logged); a failing save does.
Status bridge_save_session_locked(const std::optional<SessionIdentity>& previous,
                                  const std::filesystem::path& path, std::string_view bytes);

// The fixed texts that other parts return.
std::string bridge_session_serialize_error(std::string_view cause);
std::string session_write_error(std::string_view cause);
std::string session_token_missing_error();

}  // namespace novra::bridge
